"""End to end: switches from PXPARM and the command line, the attribute notice, attribute
bits cleared in real archives, the impropriety log's name, and the result levels."""

import os
import time
import unittest

from harness import (BAD, BANNER, CRLF, NO_MATCH, NOTICE, USAGE, Entry, ScratchTest,
                     assert_times_kept, assert_unchanged_except, build_zip, label,
                     plain_entries, read_keeping_times, report, run, write_file)

THREE = build_zip(plain_entries(3)).data
TWO = build_zip(plain_entries(2)).data
ONE = build_zip(plain_entries(1)).data
REMAP = b'\x1b[0;68;"dir /p";13p'        # a keyboard reassignment, 19 bytes
ANSI = b"AB\x1b[1;33mCD"


def hidden_zip(attr=0x27, host=0, comment=b""):
    return build_zip([Entry(b"HIDDEN.TXT", b"secret\r\n", host=host, attr=attr, comment=comment)])


class SwitchTest(ScratchTest):
    def put(self, name, data):
        return write_file(self.dir / name, data)

    def assertRun(self, args, stdout, code, pxparm=None):
        r = run(args, self.dir, pxparm=pxparm)
        self.assertEqual(r.stdout, stdout)
        self.assertEqual(r.code, code)
        return r


class ParamText(SwitchTest):
    def test_switches_and_specs_from_pxparm_and_command_line(self):
        files = {"A.ZIP": THREE, "B.ZIP": TWO, "E.ZIP": ONE}
        a, b, e = report("A.ZIP", 3, "none"), report("B.ZIP", 2, "none"), report("E.ZIP", 1, "none")
        cases = [
            # pxparm, args, stdout after the banner, exit code
            ("/B", ["A.ZIP"], a, 0),
            ("/B ", ["A.ZIP"], a, 0),                 # a run of blanks is one separator
            (None, ["/BX", "A.ZIP"], a, 0),           # the X goes with the switch
            ("/B /E ", ["A.ZIP"], a, 1),
            ("/B  /E", ["A.ZIP"], a, 1),
            (" /B", ["A.ZIP"], a, 0),
            (None, ["/E/B"], b, 1),                    # /B is lost, its B is a spec
            (None, ["/b", "/e", "A.ZIP"], a, 1),
            (None, ["A.ZIP", "/B", "B.ZIP"], a + b, 0),
            (None, ["A.ZIP", "/B"], a, 0),
            (None, ["/EX/B", "A.ZIP"], a, 1),
            (None, ["/Q", "A.ZIP"], a, 0),            # a letter that is no switch
            (None, ["/X", "A.ZIP"], a, 0),
            (None, ["/B/E/R"], NOTICE(True, False, False) + e, 0),
            (None, ["A.ZIP", "/"], a, 0),
            (None, ["C:/ZIPS/X.ZIP"], NO_MATCH("C:PSZIP.ZIP"), 1),
            (None, ["/C", "COM.LOG", "A.ZIP"], NO_MATCH("COM.LOG") + a, 1),
            ("/E", ["A.ZIP", "/E"], a, 1),
            ("A.ZIP /E", ["B.ZIP"], a + b, 1),
        ]
        for pxparm, args, lines, code in cases:
            with self.subTest(pxparm=pxparm, args=args):
                for name, data in files.items():
                    self.put(name, data)
                self.assertRun(args, BANNER + lines, code, pxparm=pxparm)
                for name, data in files.items():
                    assert_times_kept(self, self.dir / name)
                    self.assertEqual(read_keeping_times(self.dir / name), data, name)

    def test_e_b_searches_b_zip(self):
        self.assertRun(["/E/B"], BANNER + NO_MATCH("B.ZIP"), 6)


class BlanksInPxparm(SwitchTest):
    """A run of blanks in PXPARM is one separator, as on the command line, and never ends the
    list of file specs; a run given switches but no file spec is not a clean run."""

    def test_blanks_around_switches_leave_the_spec_on_the_command_line(self):
        self.put("A.ZIP", build_zip([Entry(b"A.TXT", b"a")], archive_comment=REMAP).data)
        for pxparm in ["/B ", "/B /E ", "/B  /E", " /B", "  /B\t/E  ", " "]:
            with self.subTest(pxparm=pxparm):
                self.put("A.ZIP", build_zip([Entry(b"A.TXT", b"a")], archive_comment=REMAP).data)
                r = run(["/E", "A.ZIP"], self.dir, pxparm=pxparm)
                self.assertEqual(r.stdout, BANNER + report("A.ZIP", 1, "remap"))
                self.assertEqual(r.code, 5)

    def test_switches_but_no_file_spec(self):
        cases = [
            # pxparm, args, exit code
            ("/B /E ", [], 6),
            ("/B ", [], 1),
            (None, ["/E", "/N"], 6),
            ("   ", [], 0),
            (None, [], 0),
        ]
        for pxparm, args, code in cases:
            with self.subTest(pxparm=pxparm, args=args):
                r = run(args, self.dir, pxparm=pxparm)
                self.assertTrue(r.stdout.endswith(USAGE))
                self.assertEqual(r.code, code)
                self.assertEqual(r.stderr, b"")


class LostSlash(SwitchTest):
    """A "/" that stood in a file spec was taken for a switch, as on DOS; standard error says
    how to write the spec, and standard output and the exit code stay as they were."""

    def test_the_hint_on_standard_error(self):
        self.put("A.ZIP", THREE)
        (self.dir / "uploads").mkdir()
        self.put("uploads/NEW.ZIP", TWO)
        hint = (b'Pelmorix: "/" starts a switch, so %s lost its "/": write folders in a file '
                b'spec with "\\": %s (quoted in a POSIX shell: \'%s\')\n')
        cases = [
            # args, stdout after the banner, exit code, the word told
            (["/B", "/E", "uploads/*.zip"], NO_MATCH("uploadszip.ZIP"), 6, b"uploads/*.zip"),
            (["uploads/OLD.ZIP"], NO_MATCH("uploadsD.ZIP"), 1, b"uploads/OLD.ZIP"),
            (["C:/ZIPS/X.ZIP"], NO_MATCH("C:PSZIP.ZIP"), 1, b"C:/ZIPS/X.ZIP"),
            (["/E", "/Q", "A.ZIP"], report("A.ZIP", 3, "none"), 1, b"/Q"),
            (["/E", "A.ZIP", "/B"], report("A.ZIP", 3, "none"), 1, None),
            (["/E", "/Luploads/imp.log", "A.ZIP"], report("A.ZIP", 3, "none"), 1, None),
            (["/E", "uploads\\NEW.ZIP"], report("NEW.ZIP", 2, "none"), 1, None),
        ]
        for args, lines, code, word in cases:
            with self.subTest(args=args):
                r = run(args, self.dir)
                self.assertEqual(r.stdout, BANNER + lines)
                self.assertEqual(r.code, code)
                if word is None:
                    self.assertEqual(r.stderr, b"")
                else:
                    fixed = word.replace(b"/", b"\\")
                    # Windows ends the line on standard error with CR LF.
                    self.assertEqual(r.stderr.replace(CRLF, b"\n"), hint % (word, fixed, fixed))

    def test_the_spec_written_as_told_is_found(self):
        (self.dir / "uploads").mkdir()
        self.put("uploads/NEW.ZIP", TWO)
        r = run(["/E", "uploads/*.zip"], self.dir)
        told = r.stderr.split(b'"\\": ')[1].split(b" (")[0]
        self.assertEqual(told, b"uploads\\*.zip")
        r = run(["/E", told], self.dir)
        self.assertEqual((r.stdout, r.code, r.stderr), (BANNER + report("NEW.ZIP", 2, "none"), 1, b""))


class AttributeNotice(SwitchTest):
    def test_notice_lists_types_in_fixed_order(self):
        all3 = b"Will Reset The Following File Attribute Types:  ReadOnly  Hidden  System  \r\n\r\n"
        cases = [
            (["/N"], None, all3),
            (["/R", "/H", "/S"], None, all3),
            (["/S", "/H", "/R"], None, all3),
            (["/h", "/s", "/r"], None, all3),
            (["/S", "/N", "/S"], None, all3),
            (["/S"], None, b"Will Reset The Following File Attribute Types:  System  \r\n\r\n"),
            (["/H"], None, NOTICE(False, True, False)),
            (["/R"], None, NOTICE(True, False, False)),
            (["/S", "/R"], None, NOTICE(True, False, True)),
            ([], "/S", NOTICE(False, False, True)),
            (["/H"], "/R", NOTICE(True, True, False)),
            (["/B", "/E", "/X"], None, b""),
            ([], None, b""),
        ]
        for args, pxparm, notice in cases:
            with self.subTest(args=args, pxparm=pxparm):
                # No file spec: exit 0 only for a run given nothing at all.
                code = 0 if not args and not pxparm else (6 if "/E" in args else 1)
                self.assertRun(args, BANNER + notice + USAGE, code, pxparm=pxparm)

    def test_notice_comes_before_the_first_archive(self):
        self.put("A.ZIP", THREE)
        self.assertRun(["A.ZIP", "/S"], BANNER + NOTICE(False, False, True) + report("A.ZIP", 3, "none"), 0)


class AttributeReset(SwitchTest):
    def test_bits_cleared_by_each_switch(self):
        # Only the low byte of an MS-DOS entry's attributes may change; the Unix entry
        # and the one with nothing to clear stay byte for byte.
        entries = [
            Entry(b"SYS.COM", b"\xcd\x20", host=0, attr=0x5A6B7C27),
            Entry(b"UNIX.TXT", b"unix\n", host=3, attr=0x81A40027),
            Entry(b"PLAIN.TXT", b"plain", host=0, attr=0x20, comment=b"a later comment"),
        ]
        z = build_zip(entries)
        cases = [
            (["/H"], 0x25, NOTICE(False, True, False)),
            (["/S"], 0x21, NOTICE(False, False, True)),
            (["/R"], 0x26, NOTICE(True, False, False)),
            (["/N"], 0x20, NOTICE(True, True, True)),
            (["/S", "/R", "/H"], 0x20, NOTICE(True, True, True)),
            (["/H", "/S"], 0x21, NOTICE(False, True, True)),
            (["/R", "/H"], 0x24, NOTICE(True, True, False)),
        ]
        for switches, low, notice in cases:
            with self.subTest(switches=switches):
                path = self.put("DOS.ZIP", z.data)
                self.assertRun(["/E"] + switches + ["DOS.ZIP"],
                               BANNER + notice + report("DOS.ZIP", 3, "valid", attrs=True), 4)
                assert_times_kept(self, path)
                after = read_keeping_times(path)
                assert_unchanged_except(self, z.data, after, [(z.attr_offsets[0], 1)])
                self.assertEqual(after[z.attr_offsets[0]], low)

    def test_only_ms_dos_entries_are_changed(self):
        cases = [
            # host byte, version byte, attributes, changed
            (0, 20, 0x27, True),
            (0, 63, 0x07, True),
            (3, 20, 0x27, False),
            (11, 20, 0x27, False),
            (14, 20, 0x27, False),
            (0, 20, 0x20, False),
            (0, 20, 0xF8, False),     # no read-only, hidden or system bit to clear
        ]
        for host, version, attr, changed in cases:
            with self.subTest(host=host, version=version, attr=hex(attr)):
                z = build_zip([Entry(b"F.TXT", b"f", host=host, version=version, attr=attr)])
                path = self.put("F.ZIP", z.data)
                self.assertRun(["/E", "/N", "F.ZIP"], BANNER + NOTICE(True, True, True)
                               + report("F.ZIP", 1, "none", attrs=changed), 4 if changed else 1)
                assert_times_kept(self, path)
                after = read_keeping_times(path)
                if changed:
                    assert_unchanged_except(self, z.data, after, [(z.attr_offsets[0], 1)])
                    self.assertEqual(after[z.attr_offsets[0]], attr & ~0x07)
                else:
                    self.assertEqual(after, z.data)

    def test_every_entry_is_reset_and_nothing_without_a_switch(self):
        entries = [Entry(b"F%d" % i, b"x" * i, attr=a)
                   for i, a in enumerate([0x27, 0x21, 0x02, 0x24, 0x26])]
        z = build_zip(entries)
        path = self.put("MANY.ZIP", z.data)
        self.assertRun(["/E", "MANY.ZIP"], BANNER + report("MANY.ZIP", 5, "none"), 1)
        self.assertEqual(read_keeping_times(path), z.data)
        self.assertRun(["/E", "/N", "MANY.ZIP"],
                       BANNER + NOTICE(True, True, True) + report("MANY.ZIP", 5, "none", attrs=True), 4)
        after = read_keeping_times(path)
        assert_unchanged_except(self, z.data, after, [(o, 1) for o in z.attr_offsets])
        self.assertEqual([after[o] for o in z.attr_offsets], [0x20, 0x20, 0x00, 0x20, 0x20])

    def test_resets_before_a_break_stay_and_are_reported(self):
        good = build_zip([Entry(b"A", b"a", attr=0x23), Entry(b"B", b"b", attr=0x27),
                          Entry(b"C", b"c", attr=0x27)])
        cut = good.data[:good.central_offsets[2] + 20]   # the third header breaks off
        path = self.put("CUT.ZIP", cut)
        self.assertRun(["/E", "/H", "CUT.ZIP"], BANNER + NOTICE(False, True, False)
                       + label("CUT.ZIP") + BAD + b" (Attributes Reset!)" + CRLF, 6)
        assert_times_kept(self, path)
        after = read_keeping_times(path)
        assert_unchanged_except(self, cut, after, [(o, 1) for o in good.attr_offsets[:2]])
        self.assertEqual([after[o] for o in good.attr_offsets[:2]], [0x21, 0x25])


class ImproprietyLog(SwitchTest):
    @staticmethod
    def log_lines(kinds, name, before, after):
        """Every log text the run may have written: the minute may turn during it."""
        texts = {"attrs": b"      Pelmorix:  Attributes Reset In ",
                 "remap": b"      Pelmorix:  Kbd Codes Removed In "}
        stamps = {time.strftime("%H:%M", t).encode() for t in (before, after)}
        return {b"".join(texts[k] + name + b" at " + s + CRLF for k in kinds) for s in stamps}

    def test_which_file_receives_the_line(self):
        cases = [
            # pxparm, args, the log written (None: none at all), exit code
            ("/Lenv.log", ["/H", "H.ZIP"], "env.log", 0),
            ("/Lenv.log", ["/Lcmd.log", "/H", "H.ZIP"], "cmd.log", 0),
            ("/Lenv.log", ["/L", "/H", "H.ZIP"], None, 0),
            ("/Lenv.log /H", ["/L", "H.ZIP"], None, 0),
            (None, ["/Lfirst.log", "/Lsecond.log", "/H", "H.ZIP"], "second.log", 0),
            (None, ["/Llogs/E", "/H", "H.ZIP"], "logs/E", 0),   # /E is part of the name
            (None, ["/LMixed.Log", "/H", "H.ZIP"], "Mixed.Log", 0),
        ]
        z = hidden_zip()
        for pxparm, args, log, code in cases:
            with self.subTest(pxparm=pxparm, args=args):
                (self.dir / "logs").mkdir(exist_ok=True)
                for old in ["env.log", "cmd.log", "first.log", "second.log", "logs/E", "Mixed.Log"]:
                    (self.dir / old).unlink(missing_ok=True)
                self.put("H.ZIP", z.data)
                before = time.localtime()
                self.assertRun(args, BANNER + NOTICE(False, True, False)
                               + report("H.ZIP", 1, "none", attrs=True), code, pxparm=pxparm)
                after = time.localtime()
                logs = sorted(str(p.relative_to(self.dir)) for p in self.dir.rglob("*")
                              if p.is_file() and p.name != "H.ZIP")
                self.assertEqual(logs, [log] if log else [])
                if log:
                    self.assertIn((self.dir / log).read_bytes(),
                                  self.log_lines(["attrs"], b"H.ZIP", before, after))

    def test_remap_then_attributes_for_one_archive(self):
        z = hidden_zip(comment=REMAP)
        self.put("BOTH.ZIP", z.data)
        before = time.localtime()
        self.assertRun(["/E", "/Limp.log", "/S", "BOTH.ZIP"], BANNER + NOTICE(False, False, True)
                       + report("BOTH.ZIP", 1, "remap", attrs=True), 5)
        after = time.localtime()
        self.assertIn((self.dir / "imp.log").read_bytes(),
                      self.log_lines(["remap", "attrs"], b"BOTH.ZIP", before, after))


class ResultLevels(SwitchTest):
    FILES = {
        "A.ZIP": THREE,
        "BAD.ZIP": b"MZ this is no archive",
        "HID.ZIP": hidden_zip(0x22).data,
        "REMAP.ZIP": hidden_zip(0x20, comment=REMAP).data,
        "ANSI.ZIP": build_zip(plain_entries(2), archive_comment=ANSI).data,
        "VALID.ZIP": build_zip(plain_entries(2), archive_comment=b"Welcome").data,
        "CUT.ZIP": hidden_zip(0x22).data[:-10],
    }

    def test_levels_and_plain_exit_codes(self):
        a = report("A.ZIP", 3, "none")
        bad = label("BAD.ZIP") + BAD + CRLF
        hid = report("HID.ZIP", 1, "none", attrs=True)
        remap = report("REMAP.ZIP", 1, "remap")
        ansi = report("ANSI.ZIP", 2, "ansi")
        valid = report("VALID.ZIP", 2, "valid")
        cut = label("CUT.ZIP") + BAD + b" (Attributes Reset!)" + CRLF
        none = NO_MATCH("none.ZIP")
        cases = [
            # specs, report lines, exit code with /E, exit code without
            (["A.ZIP"], a, 1, 0),
            (["VALID.ZIP"], valid, 2, 0),
            (["ANSI.ZIP"], ansi, 3, 0),
            (["HID.ZIP"], hid, 4, 0),
            (["REMAP.ZIP"], remap, 5, 0),
            (["BAD.ZIP"], bad, 6, 1),
            (["none", "A.ZIP"], none + a, 6, 1),
            (["none", "REMAP.ZIP"], none + remap, 5, 1),
            (["BAD.ZIP", "REMAP.ZIP"], bad + remap, 5, 0),
            (["REMAP.ZIP", "none"], remap + none, 6, 1),
            (["REMAP.ZIP", "ANSI.ZIP", "VALID.ZIP", "A.ZIP"], remap + ansi + valid + a, 5, 0),
            (["HID.ZIP", "BAD.ZIP"], hid + bad, 4, 1),
            (["BAD.ZIP", "HID.ZIP"], bad + hid, 6, 0),
            (["REMAP.ZIP", "BAD.ZIP"], remap + bad, 5, 1),
            (["ANSI.ZIP", "BAD.ZIP"], ansi + bad, 6, 1),
            (["CUT.ZIP"], cut, 6, 1),
        ]
        for specs, lines, extended, plain in cases:
            for switches, code in [(["/E", "/H"], extended), (["/H"], plain)]:
                with self.subTest(specs=specs, switches=switches):
                    for name, data in self.FILES.items():
                        self.put(name, data)
                    self.assertRun(switches + specs, BANNER + NOTICE(False, True, False) + lines, code)
                    for name in self.FILES:
                        assert_times_kept(self, self.dir / name)
                        self.assertEqual(os.path.getsize(self.dir / name), len(self.FILES[name]))


if __name__ == "__main__":
    unittest.main()
