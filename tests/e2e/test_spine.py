"""End to end: the run driver's sequence (banner, usage, file specs, the search, the report
line, exit codes) and the archive kept as it was, down to its times."""

import os
import socket
import subprocess
import unittest

try:
    import fcntl  # POSIX only; the cases that lock are skipped elsewhere
except ImportError:
    fcntl = None

import harness
from harness import (BAD, BANNER, CLOSED, CRLF, FATAL, IS_WINDOWS_BUILD, NO_MATCH, NOTICE, UNABLE,
                     USAGE, Entry, ScratchTest, assert_times_kept, build_zip, label, plain_entries,
                     posix_only, read_keeping_times, report, run, write_file)

THREE = build_zip(plain_entries(3)).data
TWO = build_zip(plain_entries(2)).data


class SpineTest(ScratchTest):
    def put(self, relpath, data, **kw):
        path = self.dir / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        return write_file(path, data, **kw)

    def assertKept(self, relpath, data):
        """The archive has its old times to the nanosecond and its old bytes."""
        path = self.dir / relpath
        assert_times_kept(self, path)
        self.assertEqual(read_keeping_times(path), data, relpath)

    def assertRun(self, args, stdout, code, pxparm=None, **kw):
        r = run(args, self.dir, pxparm=pxparm, **kw)
        self.assertEqual(r.stdout, stdout)
        self.assertEqual(r.code, code)
        return r


class NoFileSpec(SpineTest):
    def test_banner_and_usage(self):
        # Nothing at all asks for the usage text. Switches with no file spec are a call gone
        # wrong, which must not read as archives checked and clean: the exit code of a spec
        # that matched nothing.
        cases = [
            ([], None, 0),
            (["/E"], None, 6),
            ([], "/E", 6),
            (["/B", "/E"], None, 6),
            (["/B"], None, 1),
            ([], "/B ", 1),
        ]
        if not IS_WINDOWS_BUILD:
            # Windows hands over one command line, in which a launcher quotes an empty argument.
            cases.append(([""], None, 0))  # an empty argument adds nothing
        for args, pxparm, code in cases:
            with self.subTest(args=args, pxparm=pxparm):
                self.assertRun(args, BANNER + USAGE, code, pxparm=pxparm)

    def test_usage_follows_the_attribute_notice(self):
        self.assertRun(["/N", "/E"], BANNER + NOTICE(True, True, True) + USAGE, 6)


class HelpAndVersion(SpineTest):
    def test_help_and_version_alone_on_the_command_line(self):
        # A.ZIP is there for a run that would take the word as a file spec instead.
        self.put("A.ZIP", THREE)
        cases = [
            # args, PXPARM, stdout, exit code
            (["--help"], None, BANNER + USAGE, 0),
            (["--help"], "/E /N NOSUCH", BANNER + USAGE, 0),
            (["--version"], None, b"Pelmorix 1.1" + CRLF, 0),
            (["--version"], "/E", b"Pelmorix 1.1" + CRLF, 0),
            (["-h"], None, BANNER + NO_MATCH("-h.ZIP"), 1),
            (["/E", "--help"], None, BANNER + NO_MATCH("--help.ZIP"), 6),
            (["--version", "A.ZIP"], None, BANNER + NO_MATCH("--version.ZIP") + report("A.ZIP", 3, "none"), 1),
            ([], "--help", BANNER + NO_MATCH("--help.ZIP"), 1),
        ]
        for args, pxparm, stdout, code in cases:
            with self.subTest(args=args, pxparm=pxparm):
                self.assertRun(args, stdout, code, pxparm=pxparm)
                self.assertKept("A.ZIP", THREE)


class ReportLines(SpineTest):
    def test_three_entries_without_comments(self):
        self.put("A.ZIP", THREE)
        self.assertRun(["A.ZIP"], BANNER + b"A.ZIP       :    3 File(s) in ZIP -- No Comments Found.\r\n", 0)
        self.assertKept("A.ZIP", THREE)

    def test_label_pads_to_twelve_and_never_cuts(self):
        cases = [
            ("A.ZIP", b"A.ZIP       :  "),
            ("ABCDEFGH.ZIP", b"ABCDEFGH.ZIP:  "),
            ("a-much-longer-name.zip", b"a-much-longer-name.zip:  "),
            ("x", b"x           :  "),
        ]
        for name, text in cases:
            with self.subTest(name=name):
                self.put(name, TWO)
                spec = name if "." in name else name + "."
                self.assertRun([spec], BANNER + text + b"  2 File(s) in ZIP -- No Comments Found.\r\n", 0)

    def test_entry_count_is_right_aligned_and_never_wraps(self):
        for count in [0, 1, 255, 256, 1000]:
            with self.subTest(count=count):
                data = build_zip(plain_entries(count)).data
                self.put("BIG.ZIP", data)
                digits = str(count).rjust(3).encode()
                self.assertRun(["BIG.ZIP"], BANNER + b"BIG.ZIP     :  " + digits
                               + b" File(s) in ZIP -- No Comments Found.\r\n", 0)
                self.assertKept("BIG.ZIP", data)

    def test_end_record_totals_that_differ_make_the_archive_bad(self):
        # Readers list the entries the end record counts; the walk met two.
        z = build_zip(plain_entries(2))
        data = bytearray(z.data)
        data[z.eocd_offset + 8:z.eocd_offset + 12] = b"\x09\x00\x09\x00"
        self.put("A.ZIP", bytes(data))
        self.assertRun(["A.ZIP"], BANNER + report("A.ZIP", 2, "bad"), 1)
        self.assertKept("A.ZIP", bytes(data))

    def test_comments_are_reported_valid(self):
        z = build_zip([Entry(b"A.TXT", b"a"), Entry(b"B.TXT", b"b", comment=b"plain text")],
                      archive_comment=b"Uploaded to The BBS")
        self.put("C.ZIP", z.data)
        self.assertRun(["/E", "C.ZIP"], BANNER + report("C.ZIP", 2, "valid"), 2)
        self.assertKept("C.ZIP", z.data)


class BadArchives(SpineTest):
    def shapes(self):
        good = build_zip(plain_entries(3))
        cut_data = good.data[:good.local_offsets[1] + 30 + 9 + 3]
        cut_between_central = good.data[:good.central_offsets[2]]
        huge = bytearray(good.data)
        huge[good.local_offsets[0] + 18:good.local_offsets[0] + 22] = b"\xff\xff\xff\xff"
        descriptor = build_zip([Entry(b"A.TXT", b"PK\x07\x08later", flags=8)])
        desc = bytearray(descriptor.data)
        desc[18:26] = bytes(8)  # sizes follow the data: the walk meets the data as a record
        return {
            "empty": b"",
            "three bytes": b"PK\x05",
            "not a zip": b"This is a text file, not an archive.\r\n",
            "self-extracting": build_zip(plain_entries(2), prefix=b"MZ\x90\x00" + bytes(60)).data,
            "cut inside file data": cut_data,
            "cut between central headers": cut_between_central,
            "cut inside the end record": good.data[:-5],
            "size past the end": bytes(huge),
            "sizes in a data descriptor": bytes(desc),
        }

    def test_every_shape_is_reported_bad_and_kept(self):
        for what, data in self.shapes().items():
            with self.subTest(what):
                self.put("X.ZIP", data)
                self.assertRun(["X.ZIP"], BANNER + label("X.ZIP") + BAD + CRLF, 1)
                self.assertKept("X.ZIP", data)

    def test_self_extracting_archive_is_not_changed_even_with_resets(self):
        data = build_zip([Entry(b"H.TXT", b"h", attr=0x27)], prefix=b"MZ\x90\x00" + bytes(60)).data
        self.put("SFX.ZIP", data)
        self.assertRun(["/N", "/E", "SFX.ZIP"],
                       BANNER + NOTICE(True, True, True) + label("SFX.ZIP") + BAD + CRLF, 6)
        self.assertKept("SFX.ZIP", data)

    def test_exit_code_follows_the_last_opened_archive(self):
        self.put("BAD.ZIP", b"junk")
        self.put("GOOD.ZIP", THREE)
        bad = label("BAD.ZIP") + BAD + CRLF
        good = report("GOOD.ZIP", 3, "none")
        cases = [
            (["BAD.ZIP", "GOOD.ZIP"], bad + good, 0),
            (["GOOD.ZIP", "BAD.ZIP"], good + bad, 1),
            (["BAD.ZIP", "GOOD.ZIP", "BAD.ZIP"], bad + good + bad, 1),
        ]
        for args, lines, code in cases:
            with self.subTest(args=args):
                self.assertRun(args, BANNER + lines, code)
                self.assertRun(["/E"] + args, BANNER + lines, 6)


class FileSpecs(SpineTest):
    def test_default_extension_and_trailing_dot(self):
        self.put("new.zip", THREE)
        self.put("ARCHIVE", TWO)
        self.put("ARCHIVE.ZIP", THREE)
        self.put("v1.2/inner.zip", TWO)
        cases = [
            ("new", report("new.zip", 3, "none"), 0),
            ("NEW", report("new.zip", 3, "none"), 0),
            ("ARCHIVE", report("ARCHIVE.ZIP", 3, "none"), 0),
            ("ARCHIVE.", report("ARCHIVE", 2, "none"), 0),
            ("new.", NO_MATCH("new."), 1),
            ("missing", NO_MATCH("missing.ZIP"), 1),
            ("missing.arc", NO_MATCH("missing.arc"), 1),
            # a dot in the directory part is no extension
            ("v1.2\\inner", report("inner.zip", 2, "none"), 0),
            ("v1.2\\none", NO_MATCH("v1.2\\none.ZIP"), 1),
            ("nodir\\*.zip", NO_MATCH("nodir\\*.zip"), 1),
        ]
        for spec, lines, code in cases:
            with self.subTest(spec=spec):
                self.assertRun([spec], BANNER + lines, code)
        self.assertKept("ARCHIVE.ZIP", THREE)

    def test_wildcards(self):
        for name, data in [("ARC", TWO), ("ARC.ZIP", THREE), ("B.ARJ", THREE)]:
            self.put(name, data)
        cases = [
            ("ARC.*", report("ARC", 2, "none") + report("ARC.ZIP", 3, "none")),
            ("*.", report("ARC", 2, "none")),
            ("*.*", report("ARC", 2, "none") + report("ARC.ZIP", 3, "none")
             + report("B.ARJ", 3, "none")),
            ("?.arj", report("B.ARJ", 3, "none")),
            ("a?c", report("ARC.ZIP", 3, "none")),
        ]
        for spec, lines in cases:
            with self.subTest(spec=spec):
                self.assertRun([spec], BANNER + lines, 0)

    def test_matches_come_in_byte_order_of_their_names(self):
        names = ["b.zip", "C.ZIP", "a.zip", "A2.ZIP", "_.zip"]
        for i, name in enumerate(names):
            self.put(name, build_zip(plain_entries(i + 1)).data)
        expected = b"".join(report(n, names.index(n) + 1, "none") for n in sorted(names))
        self.assertRun(["*.zip"], BANNER + expected, 0)

    def test_no_match_then_match(self):
        self.put("A.ZIP", THREE)
        lines = NO_MATCH("none.ZIP") + report("A.ZIP", 3, "none")
        self.assertRun(["none", "A.ZIP"], BANNER + lines, 1)
        self.assertRun(["/E", "none", "A.ZIP"], BANNER + lines, 6)

    def test_directory_parts_with_backslashes(self):
        self.put("sub/x.zip", THREE)
        self.put("sub/deeper/y.zip", TWO)
        self.put("x.zip", b"not this one")
        absolute = str(self.dir).replace("/", "\\")
        cases = [
            ("sub\\*.zip", report("x.zip", 3, "none")),
            ("sub\\deeper\\y", report("y.zip", 2, "none")),
            (absolute + "\\sub\\*.zip", report("x.zip", 3, "none")),
        ]
        for spec, lines in cases:
            with self.subTest(spec=spec):
                self.assertRun([spec], BANNER + lines, 0)
        self.assertKept("sub/x.zip", THREE)

    def test_long_paths_are_not_cut(self):
        deep = "d" * 70 + "/" + "e" * 70
        self.put(deep + "/long-archive-name-of-many-characters.zip", THREE)
        spec = deep.replace("/", "\\") + "\\long-archive-name-of-many-characters"
        self.assertRun([spec], BANNER + report("long-archive-name-of-many-characters.zip", 3, "none"), 0)

    def test_more_specs_than_135_characters_are_all_processed(self):
        names = ["archive-number-%03d.zip" % i for i in range(40)]
        for i, name in enumerate(names):
            self.put(name, build_zip(plain_entries(i % 5)).data)
        expected = b"".join(report(n, i % 5, "none") for i, n in enumerate(names))
        self.assertRun(names, BANNER + expected, 0)
        self.assertRun([], BANNER + expected, 0, pxparm=" ".join(names))

    def test_256_specs_never_end_with_the_usage_text(self):
        self.put("A.ZIP", TWO)
        for count in [255, 256, 257]:
            with self.subTest(count=count):
                self.assertRun(["A.ZIP"] * count, BANNER + report("A.ZIP", 2, "none") * count, 0)

    @posix_only("an argument vector; Windows splits its one raw command line")
    def test_arguments_are_split_again_and_empty_ones_add_nothing(self):
        self.put("A.ZIP", THREE)
        self.put("B.ZIP", TWO)
        both = report("A.ZIP", 3, "none") + report("B.ZIP", 2, "none")
        cases = [
            ["A.ZIP", "", "B.ZIP"],
            ["A.ZIP  B.ZIP"],
            ["A.ZIP\tB.ZIP"],
            [" A.ZIP ", " ", "B.ZIP"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertRun(args, BANNER + both, 0)

    def test_a_run_of_blanks_in_pxparm_is_one_separator(self):
        self.put("A.ZIP", THREE)
        self.put("B.ZIP", TWO)
        both = report("A.ZIP", 3, "none") + report("B.ZIP", 2, "none")
        self.assertRun([], BANNER + both, 0, pxparm="A.ZIP  B.ZIP")
        self.assertRun(["B.ZIP"], BANNER + both, 0, pxparm="A.ZIP ")
        self.assertRun(["B.ZIP"], BANNER + both, 0, pxparm=" A.ZIP")


@posix_only("dot files, FIFOs, symbolic links and sockets")
class OrdinaryFilesOnly(SpineTest):
    def test_only_regular_visible_files_match(self):
        self.put("real.zip", THREE)
        self.put(".hidden.zip", TWO)
        (self.dir / "folder.zip").mkdir()
        os.mkfifo(self.dir / "fifo.zip")
        os.symlink("real.zip", self.dir / "link.zip")
        os.symlink("gone.zip", self.dir / "dangling.zip")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(str(self.dir / "sock.zip"))
        cases = [
            ("*.zip", report("real.zip", 3, "none"), 0),
            ("*.*", report("real.zip", 3, "none"), 0),
            ("fifo.zip", NO_MATCH("fifo.zip"), 1),
            ("fifo", NO_MATCH("fifo.ZIP"), 1),
            ("link.zip", NO_MATCH("link.zip"), 1),
            ("folder", NO_MATCH("folder.ZIP"), 1),
            (".hidden.zip", NO_MATCH(".hidden.zip"), 1),
            ("sock.zip", NO_MATCH("sock.zip"), 1),
        ]
        for spec, lines, code in cases:
            with self.subTest(spec=spec):
                self.assertRun([spec], BANNER + lines, code, timeout=10)
        self.assertKept("real.zip", THREE)
        self.assertKept(".hidden.zip", TWO)


@posix_only("file modes, root and flock")
class UnableToOpen(SpineTest):
    def test_read_only_archive_even_for_root(self):
        for mode in [0o444, 0o466, 0o044, 0o555]:
            with self.subTest(mode=oct(mode)):
                self.put("A.ZIP", THREE)
                os.chmod(self.dir / "A.ZIP", mode)
                self.assertRun(["A.ZIP"], BANNER + FATAL(5) + UNABLE, 1)
                self.assertRun(["/E", "/B", "A.ZIP"], BANNER + FATAL(5) + UNABLE, 6)
                self.assertKept("A.ZIP", THREE)
                os.chmod(self.dir / "A.ZIP", 0o644)

    def test_locked_archive(self):
        cases = [
            (fcntl.LOCK_EX, 0o644, 32),
            (fcntl.LOCK_SH, 0o644, 32),
            (fcntl.LOCK_EX, 0o444, 5),   # the read-only check comes before the lock
        ]
        for lock, mode, number in cases:
            with self.subTest(lock=lock, mode=oct(mode)):
                path = self.put("A.ZIP", THREE)
                os.chmod(path, mode)
                fd = os.open(path, os.O_RDONLY)
                try:
                    fcntl.flock(fd, lock)
                    self.assertRun(["A.ZIP"], BANNER + FATAL(number) + UNABLE, 1, timeout=10)
                    self.assertRun(["/E", "A.ZIP"], BANNER + FATAL(number) + UNABLE, 6, timeout=10)
                finally:
                    os.close(fd)
                self.assertKept("A.ZIP", THREE)
                os.chmod(path, 0o644)

    def test_the_run_goes_on_and_a_later_open_clears_the_error(self):
        self.put("A.ZIP", THREE)
        os.chmod(self.dir / "A.ZIP", 0o444)
        self.put("B.ZIP", TWO)
        lines = FATAL(5) + UNABLE + report("B.ZIP", 2, "none")
        self.assertRun(["*.ZIP"], BANNER + lines, 0)
        self.assertRun(["/E", "*.ZIP"], BANNER + lines, 6)
        lines = report("B.ZIP", 2, "none") + FATAL(5) + UNABLE
        self.assertRun(["B.ZIP", "A.ZIP"], BANNER + lines, 1)


class TimesKept(SpineTest):
    def test_times_kept_to_the_nanosecond(self):
        step = harness._TIME_STEP  # what the host's file system can hold
        stamps = [
            10**9 * 978494706 + 123456789 // step * step,  # 2001-01-03
            10**9 * 315532800 + step,                      # 1980-01-01, one step past
            10**9 * 4102444800 + 999999999 // step * step, # 2100-01-01
        ]
        z = build_zip([Entry(b"A.TXT", b"a", comment=b"\x1b[1mbold\x1b[0m")],
                      archive_comment=b"plain")
        for mtime in stamps:
            for name, data in [("GOOD.ZIP", THREE), ("BAD.ZIP", b"PK\x03\x04short"),
                               ("CHANGED.ZIP", z.data)]:
                with self.subTest(mtime=mtime, name=name):
                    path = self.put(name, data, mtime_ns=mtime)
                    size = len(data)
                    run(["/E", name], self.dir)
                    assert_times_kept(self, path, mtime_ns=mtime)
                    self.assertEqual(os.path.getsize(path), size)


@posix_only("/dev/full, pipes and descriptors")
class ConsoleFailures(SpineTest):
    def test_full_standard_output_ends_with_101(self):
        self.put("A.ZIP", THREE)
        for args in [[], ["A.ZIP"], ["/E", "A.ZIP"]]:
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    r = run(args, self.dir, stdout=full, timeout=10)
                self.assertEqual(r.code, 101)
        self.assertKept("A.ZIP", THREE)

    def test_broken_pipe_ends_with_101_not_a_signal(self):
        self.put("A.ZIP", THREE)
        rd, wr = os.pipe()
        os.close(rd)
        try:
            r = run(["A.ZIP"], self.dir, stdout=wr, timeout=10)
        finally:
            os.close(wr)
        self.assertEqual(r.code, 101)
        self.assertKept("A.ZIP", THREE)

    def test_standard_input_is_never_waited_for(self):
        self.put("A.ZIP", THREE)
        rd, wr = os.pipe()   # a pipe that stays open and never delivers a byte
        self.addCleanup(os.close, wr)
        with os.fdopen(rd, "rb") as silent:
            for name, stdin in [("closed", CLOSED), ("silent pipe", silent),
                                ("empty", b""), ("devnull", subprocess.DEVNULL)]:
                with self.subTest(stdin=name):
                    self.assertRun(["/E", "A.ZIP"], BANNER + report("A.ZIP", 3, "none"), 1,
                                   stdin=stdin, timeout=10)
        self.assertKept("A.ZIP", THREE)


if __name__ == "__main__":
    unittest.main()
