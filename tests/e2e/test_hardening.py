"""End to end on the POSIX host, where its world is unlike DOS: file names that hold a
backslash, a log named after the archive that is open, cursor and function keys and
signals at the Abort/Retry question, standard output that is a non-blocking pipe, a log
that is the console itself, and parameter texts far longer than DOS could pass.

Cases that need a failing call use the test-only fault injector (PELMORIX_FAULTINJECT),
with the terminal and trace helpers of test_failures.
"""

import os
import pty
import random
import select
import signal
import subprocess
import termios
import time
import unittest

import harness as h
import test_failures as tf
from harness import CRLF
from test_logs import TIME, assert_pieces, attr_line, comment_entry, kbd_line, minutes_between


ANSI = b"ab\x1b[1;33mcd"                    # 11 bytes: abcd and 7 blanks once cleaned
ANSI_CLEAN = b"abcd" + b" " * 7
REMAP = b'X\x1b[0;68;"DIR";13pY'             # 18 bytes: the 16-byte remap goes
REMAP_CLEAN = b"XY" + b" " * 16


def commented_archive(comment, clean, entries_before=()):
    """An archive whose last entry has `comment`; also the bytes it has once cleaned."""
    entries = list(entries_before) + [h.Entry(b"COM.TXT", b"y\r\n", comment=comment)]
    z = h.build_zip(entries)
    cleaned = bytearray(z.data)
    off = z.comment_offsets[-1]
    cleaned[off:off + len(comment)] = clean
    for i, e in enumerate(entries_before):
        if e.attr & 0x02:
            cleaned[z.attr_offsets[i]] = e.attr & ~0x02
    return z.data, bytes(cleaned)


def child_env(extra=None):
    """The environment of h.run: PXPARM removed, `extra` added."""
    env = os.environb.copy()
    env.pop(b"PXPARM", None)
    env.update({os.fsencode(k): os.fsencode(v) for k, v in (extra or {}).items()})
    return env


def command(args):
    return list(h.LAUNCHER) + [h.BIN] + [os.fsencode(a) if isinstance(a, str) else a
                                         for a in args]


class HardeningTest(h.ScratchTest):
    def put(self, relpath, data):
        path = self.dir / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        return h.write_file(path, data)

    def timed_run(self, args, cwd=None, **kw):
        t0 = time.time()
        r = h.run(args, cwd or self.dir, **kw)
        return r, minutes_between(t0, time.time())

    def assertBytesWithTimes(self, got, pieces, minutes, what):
        assert_pieces(self, got, pieces, minutes, what)


@h.posix_only("a backslash is an ordinary character in POSIX file names")
class BackslashInFileNames(HardeningTest):
    """Only the spec's own backslashes separate folders; one that a found name holds is
    part of that name, in the label, in the file opened and in ArchivePath."""

    def test_found_name_with_a_backslash(self):
        original, cleaned = commented_archive(ANSI, ANSI_CLEAN)
        # (layout to create, spec, the file cleaned, its label, ArchivePath, files untouched)
        cases = [
            (["a\\t1.zip", "a/t1.zip"], "*.zip", "a\\t1.zip", b"a\\t1.zip", b"a\\t1.zip",
             ["a/t1.zip"]),
            # Typed by the user, the same backslash is a separator.
            (["a\\t1.zip", "a/t1.zip"], "a\\t1.zip", "a/t1.zip", b"t1.zip", b"a\\t1.zip",
             ["a\\t1.zip"]),
            (["sub/x\\y.zip", "sub/x/y.zip"], "sub\\*.zip", "sub/x\\y.zip", b"x\\y.zip",
             b"sub\\x\\y.zip", ["sub/x/y.zip"]),
            (["sub/x\\y.zip", "sub/x/y.zip"], "sub\\x\\*.zip", "sub/x/y.zip", b"y.zip",
             b"sub\\x\\y.zip", ["sub/x\\y.zip"]),
        ]
        for layout, spec, target, name, path, untouched in cases:
            with self.subTest(spec=spec, target=target), h.Scratch() as s:
                for rel in layout:
                    (s.dir / rel).parent.mkdir(parents=True, exist_ok=True)
                    h.write_file(s.dir / rel, original)
                r = h.run(["/E", "/Ccom.log", spec], s.dir)
                self.assertEqual(r.stdout, h.BANNER + h.report(name, 1, "ansi"))
                self.assertEqual(r.code, 3)
                h.assert_times_kept(self, s.dir / target)
                self.assertEqual((s.dir / target).read_bytes(), cleaned)
                for rel in untouched:
                    h.assert_times_kept(self, s.dir / rel)
                    self.assertEqual((s.dir / rel).read_bytes(), original, rel)
                self.assertEqual((s.dir / "com.log").read_bytes(),
                                 b"".join(comment_entry(path, ANSI_CLEAN)))


@h.posix_only("hard links and inode identity")
class LogNamingTheArchive(HardeningTest):
    """A log that is the archive being processed, by its name or through a hard link."""

    def test_comment_log_is_refused_while_the_archive_is_open(self):
        original, cleaned = commented_archive(ANSI, ANSI_CLEAN)
        for how in ["A.ZIP", ".\\A.ZIP", "link.log"]:
            with self.subTest(log=how), h.Scratch() as s:
                h.write_file(s.dir / "A.ZIP", original)
                if how == "link.log":
                    os.link(s.dir / "A.ZIP", s.dir / "link.log")
                r = h.run(["/E", "/C" + how, "A.ZIP"], s.dir)
                self.assertEqual(r.stdout, h.BANNER + h.report("A.ZIP", 1, "ansi"))
                self.assertEqual(r.code, 3)
                # Nothing was appended while it was open, so its times are the old ones.
                h.assert_times_kept(self, s.dir / "A.ZIP")
                self.assertEqual((s.dir / "A.ZIP").read_bytes(), cleaned)
                self.assertEqual(sorted(os.listdir(s.dir)),
                                 ["A.ZIP", "link.log"] if how == "link.log" else ["A.ZIP"])

    def test_impropriety_log_is_refused_right_after_the_close(self):
        # The impropriety line is written once the archive is closed. Written into the
        # archive it would land behind the end record, and the end-of-file step could cut
        # a comment that ends in Ctrl-Z: it is refused like the comment log, and the
        # archive is exactly as cleaned, with its old times.
        original, cleaned = commented_archive(REMAP, REMAP_CLEAN)
        cases = [(["/LA.ZIP"], None), (["/Llink.log"], "link.log"),
                 (["/CA.ZIP", "/LA.ZIP"], None), (["/Clink.log", "/LA.ZIP"], "link.log")]
        for switches, link in cases:
            with self.subTest(switches=switches), h.Scratch() as s:
                h.write_file(s.dir / "A.ZIP", original)
                if link:
                    os.link(s.dir / "A.ZIP", s.dir / link)
                r = h.run(["/E"] + switches + ["A.ZIP"], s.dir)
                self.assertEqual(r.stdout, h.BANNER + h.report("A.ZIP", 1, "remap"))
                self.assertEqual(r.code, 5)
                h.assert_times_kept(self, s.dir / "A.ZIP")  # before reading moves them
                self.assertEqual((s.dir / "A.ZIP").read_bytes(), cleaned)
                self.assertEqual(sorted(os.listdir(s.dir)),
                                 sorted(["A.ZIP"] + ([link] if link else [])))

    def test_a_log_naming_another_archive_of_the_run_is_still_written(self):
        # Only the archive in hand is protected: B.ZIP, processed first, is the log of
        # A.ZIP's line like any other file, which begins a line of its own behind it.
        original, cleaned = commented_archive(REMAP, REMAP_CLEAN)
        plain = h.build_zip(h.plain_entries(1)).data
        with h.Scratch() as s:
            h.write_file(s.dir / "A.ZIP", original)
            h.write_file(s.dir / "B.ZIP", plain)
            r, minutes = self.timed_run(["/E", "/LB.ZIP", "A.ZIP"], cwd=s.dir)
            self.assertEqual(r.code, 5)
            self.assertBytesWithTimes((s.dir / "B.ZIP").read_bytes(),
                                      [plain + b"\r\n"] + kbd_line(b"A.ZIP"), minutes, "B.ZIP")


@tf.needs_injector
class KeysAtTheQuestion(tf.FailureTest):
    """A cursor or function key sends ESC and a sequence whose last byte may be A or R; the
    whole sequence is one key that answers nothing."""

    def ask(self):
        self.archive("A.ZIP", tf.PLAIN)
        t = tf.Terminal(self)
        t.start(["A.ZIP"], self.fault_env(["pread:*A.ZIP:1:1:EIO"]), self.dir)
        t.read_until(tf.QUESTION)
        return t

    def assert_still_asking(self, t, key):
        self.assertEqual(t.echo(0.2), b"", "the key %r was echoed" % key)
        self.assertIsNone(t.proc.poll(), "the key %r answered the question" % key)

    def assert_retried(self, t):
        t.type(b"r")
        out, code = t.finish()
        self.assertEqual(out, h.BANNER + h.label("A.ZIP") + tf.DISK_READ + CRLF + tf.QUESTION
                         + CRLF + b"  1 File(s) in ZIP -- No Comments Found." + CRLF)
        self.assertEqual(code, 0)
        self.assertEqual(t.echo(0.1), b"")
        self.assertEqual(termios.tcgetattr(t.slave), t.mode)
        self.assert_injected("pread", "A.ZIP")

    def test_cursor_and_function_keys_do_not_answer(self):
        keys = [
            b"\x1b[A",        # Up
            b"\x1b[C",        # Right
            b"\x1bOR",        # F3, SS3 form
            b"\x1bOA",        # Up in application cursor mode
            b"\x1b[1;5R",     # Ctrl-F3 with a modifier parameter
            b"\x1b[1;2A",     # Shift-Up
            b"\x1b[15~",      # F5
            b"\x1b[3~",       # Delete
            b"\x1ba",         # Alt-a
            b"\x1bR",         # Alt-Shift-r
        ]
        t = self.ask()
        for key in keys:
            t.type(key)  # the whole sequence in one write, as a terminal sends it
            self.assert_still_asking(t, key)
        self.assert_retried(t)

    def test_linux_console_function_keys_do_not_answer(self):
        # The Linux console sends F1 to F5 as ESC [ [ and a letter A to E: F1 ends in A.
        t = self.ask()
        for key in [b"\x1b[[A", b"\x1b[[B", b"\x1b[[E"]:
            t.type(key)
            self.assert_still_asking(t, key)
        self.assert_retried(t)

    def test_lone_escape_then_a_aborts(self):
        t = self.ask()
        t.type(b"\x1b")
        time.sleep(0.2)
        self.assertIsNone(t.proc.poll(), "ESC alone answered the question")
        t.type(b"a")
        out, code = t.finish()
        self.assertEqual(out, h.BANNER + h.label("A.ZIP") + tf.DISK_READ + CRLF + tf.QUESTION
                         + CRLF + tf.TERMINATED)
        self.assertEqual(code, 1)
        self.assertEqual(t.echo(0.1), b"")
        self.assertEqual(termios.tcgetattr(t.slave), t.mode)

    def test_signal_during_the_question_restores_the_terminal(self):
        for sig in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
            with self.subTest(signal=sig.name):
                t = self.ask()
                lflag = termios.tcgetattr(t.slave)[3]
                self.assertFalse(lflag & (termios.ECHO | termios.ICANON),
                                 "the terminal is not in key mode during the question")
                t.proc.send_signal(sig)
                out, code = t.finish()
                self.assertEqual(code, -sig, "pelmorix did not die of %s" % sig.name)
                self.assertEqual(out, h.BANNER + h.label("A.ZIP") + tf.DISK_READ + CRLF
                                 + tf.QUESTION)
                self.assertEqual(termios.tcgetattr(t.slave), t.mode)


@h.posix_only("O_NONBLOCK on a pipe, /dev/stdout, pseudo-terminals")
class ConsoleStreams(HardeningTest):
    def test_non_blocking_pipe_with_a_slow_reader(self):
        # Far more than a pipe holds, so the program's writes meet a full pipe.
        specs = ["N%04d" % i for i in range(3000)]
        r, w = os.pipe()
        os.set_blocking(w, False)
        err_path = self.dir / "stderr.txt"
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(command(["/E"] + specs), cwd=str(self.dir), env=child_env(),
                                    stdin=subprocess.DEVNULL, stdout=w, stderr=err)
        os.close(w)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = b""
        deadline = time.monotonic() + 120
        time.sleep(0.5)  # let the pipe fill up before anything is read
        with os.fdopen(r, "rb", buffering=0) as reader:
            while True:
                self.assertLess(time.monotonic(), deadline, "pelmorix hangs; got %d bytes"
                                % len(out))
                if not select.select([reader], [], [], 1)[0]:
                    continue
                chunk = reader.read(512)
                if not chunk:
                    break
                out += chunk
                time.sleep(0.002)
        code = proc.wait(timeout=60)
        self.assertEqual(out, h.BANNER + b"".join(h.NO_MATCH(s + ".ZIP") for s in specs))
        self.assertEqual(code, 6)
        self.assertEqual(err_path.read_bytes(), b"")

    def expected_console_log(self):
        """Both logs are the console: each entry comes after all console text before it."""
        return ([h.BANNER, h.NOTICE(False, True, False), h.label("A.ZIP")]
                + comment_entry(b"A.ZIP", REMAP_CLEAN)
                + [b"  2 File(s) in ZIP -- Keyboard Remaps Removed!"] + kbd_line(b"A.ZIP")
                + [b" (Attributes Reset!)" + CRLF] + attr_line(b"A.ZIP"))

    def console_archive(self):
        original, cleaned = commented_archive(
            REMAP, REMAP_CLEAN, entries_before=[h.Entry(b"HID.TXT", b"x", attr=0x22)])
        self.put("A.ZIP", original)
        return cleaned

    ARGS = ["/H", "/L/dev/stdout", "/C/dev/stdout", "/E", "A.ZIP"]

    def test_logs_named_through_a_symbolic_link_get_nothing(self):
        # /dev/stdout is a symbolic link (to /proc/self/fd/1): a log is never opened through
        # one, so standard output holds the report alone.
        self.assertTrue(os.path.islink("/dev/stdout"))
        cleaned = self.console_archive()
        r = h.run(self.ARGS, self.dir)
        self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, True, False)
                         + h.report("A.ZIP", 2, "remap", attrs=True))
        self.assertEqual(r.code, 5)
        h.assert_times_kept(self, self.dir / "A.ZIP")
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), cleaned)

    def test_logs_on_standard_output_that_is_a_terminal(self):
        cleaned = self.console_archive()
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        mode = termios.tcgetattr(slave)
        mode[1] &= ~termios.OPOST  # bytes as written, no CR added before LF
        termios.tcsetattr(slave, termios.TCSANOW, mode)
        t0 = time.time()
        # The terminal by its own name, a device node: both logs are the console.
        name = os.ttyname(slave)
        args = ["/H", "/L" + name, "/C" + name, "/E", "A.ZIP"]
        proc = subprocess.Popen(command(args), cwd=str(self.dir), env=child_env(),
                                stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=subprocess.PIPE, start_new_session=True)
        out = b""
        deadline = time.monotonic() + 60
        while proc.poll() is None or select.select([master], [], [], 0.2)[0]:
            self.assertLess(time.monotonic(), deadline, "pelmorix hangs; got %r" % out)
            if select.select([master], [], [], 0.1)[0]:
                out += os.read(master, 4096)
        proc.communicate()
        self.assertBytesWithTimes(out, self.expected_console_log(),
                                  minutes_between(t0, time.time()), "the terminal")
        self.assertEqual(proc.returncode, 5)
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), cleaned)


@h.posix_only("a shell's wildcard expansion into thousands of arguments")
class ManyLiteralSpecs(HardeningTest):
    def test_each_spec_in_the_order_given(self):
        plain = h.build_zip(tf.PLAIN).data
        names = ["Z%04d.ZIP" % i for i in range(2000)]
        for name in names + ["A.ZIP", "a.zip", "ARCHIVE", "ARCHIVE.ZIP"]:
            h.write_file(self.dir / name, plain)
        (self.dir / "DIR.ZIP").mkdir()
        order = list(names)
        random.Random(1994).shuffle(order)
        tail = [
            ("a.zip", [h.report("A.ZIP", 1, "none"), h.report("a.zip", 1, "none")]),
            ("ARCHIVE.", [h.report("ARCHIVE", 1, "none")]),
            ("archive.", [h.report("ARCHIVE", 1, "none")]),
            ("archive", [h.report("ARCHIVE.ZIP", 1, "none")]),
            ("MISSING", [h.NO_MATCH("MISSING.ZIP")]),
            ("DIR.ZIP", [h.NO_MATCH("DIR.ZIP")]),
            (order[0], [h.report(order[0], 1, "none")]),  # given twice, done twice
        ]
        r = h.run(order + [spec for spec, _ in tail], self.dir, timeout=300)
        self.assertEqual(r.stdout, h.BANNER
                         + b"".join(h.report(n, 1, "none") for n in order)
                         + b"".join(b"".join(lines) for _, lines in tail))
        self.assertEqual(r.code, 1)

    def test_file_added_between_two_runs(self):
        r = h.run(["NEW"], self.dir)
        self.assertEqual(r.stdout, h.BANNER + h.NO_MATCH("NEW.ZIP"))
        self.assertEqual(r.code, 1)
        h.write_file(self.dir / "NEW.ZIP", h.build_zip(tf.PLAIN).data)
        r = h.run(["NEW"], self.dir)
        self.assertEqual(r.stdout, h.BANNER + h.report("NEW.ZIP", 1, "none"))
        self.assertEqual(r.code, 0)


@tf.needs_injector
class FolderChangesDuringARun(tf.FailureTest):
    def test_files_added_and_removed_while_the_operator_is_asked(self):
        # The folder is listed for A.ZIP; while the run waits at the question, NEW.ZIP
        # appears and OLD.ZIP goes. The later specs see the folder as it is now.
        work = self.dir / "w"
        work.mkdir()
        plain = h.build_zip(tf.PLAIN).data
        for name in ["A.ZIP", "OLD.ZIP"]:
            h.write_file(work / name, plain)
        # Long enough that the folder's times no longer look freshly changed; the trace
        # is written outside it.
        time.sleep(3.5)
        proc = subprocess.Popen(command(["A.ZIP", "NEW.ZIP", "OLD.ZIP"]), cwd=str(work),
                                env=child_env(self.fault_env(["open:*A.ZIP:1:1:ENXIO"])),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = b""
        deadline = time.monotonic() + 30
        while tf.QUESTION not in out:
            left = deadline - time.monotonic()
            self.assertTrue(left > 0 and select.select([proc.stdout], [], [], left)[0],
                            "no question; got %r" % out)
            chunk = os.read(proc.stdout.fileno(), 4096)
            self.assertTrue(chunk, "output ended before the question: %r" % out)
            out += chunk
        h.write_file(work / "NEW.ZIP", plain)
        (work / "OLD.ZIP").unlink()
        rest, _ = proc.communicate(b"r", timeout=30)
        self.assertEqual(out + rest, h.BANNER + tf.NOT_READY + CRLF + tf.QUESTION + CRLF
                         + h.report("A.ZIP", 1, "none") + h.report("NEW.ZIP", 1, "none")
                         + h.NO_MATCH("OLD.ZIP"))
        self.assertEqual(proc.returncode, 1)
        self.assert_injected("open", "A.ZIP")


@h.posix_only("parameter texts beyond what DOS could pass")
class SwitchHeavyParameters(HardeningTest):
    """A switch takes the character after its letter with it, so words run together."""

    def test_what_the_switch_scan_leaves(self):
        cases = [
            # "/E A/y B/y C D/yz E": each /y takes the blank after it, /yz takes the z.
            (["/E", "A/y", "B/y", "C", "D/yz", "E"], ["ABC", "D", "E"]),
            # A name runs to the blank, slashes included; the blank goes with the switch.
            (["/E", "G/Lq/y", "H"], ["GH"]),
            # A switch at the very end has no character after its letter to take.
            (["/E", "F/y"], ["F"]),
            (["/E", "J/y/"], ["J"]),
        ]
        for args, specs in cases:
            with self.subTest(args=args):
                r = h.run(args, self.dir)
                self.assertEqual(r.stdout, h.BANNER
                                 + b"".join(h.NO_MATCH(s + ".ZIP") for s in specs))
                self.assertEqual(r.code, 6)
                self.assertEqual(os.listdir(self.dir), [], "a log was written")

    def test_twenty_thousand_switches(self):
        cases = [
            # Every /y takes the blank: one word of 20000 x.
            ("x/y", [b"x" * 20000]),
            # Every /yy takes the second y: the blanks stay, 20000 specs x.
            ("x/yy", [b"x"] * 20000),
        ]
        for word, specs in cases:
            with self.subTest(word=word):
                r = h.run(["/E"] + [word] * 20000, self.dir, timeout=300)
                self.assertEqual(r.code, 6)
                self.assertEqual(r.stdout, h.BANNER
                                 + b"".join(h.NO_MATCH(s + b".ZIP") for s in specs))


if __name__ == "__main__":
    unittest.main()


@tf.needs_injector
class TimesOfUntouchedArchives(tf.FailureTest):
    """An archive that was not written keeps its times without their being set again, as
    long as it was read without moving its access time; otherwise they are set back."""

    def times_set(self, name):
        return [r for f, p, r in self.trace() if f == "futimens" and p == name]

    def test_times_are_set_back_only_where_they_could_have_moved(self):
        plain = h.plain_entries(2)
        hidden = [h.Entry(b"H.TXT", b"h", attr=0x22)]
        cases = [
            # (archive entries, switches, rules, times set back)
            (plain, [], [], 0),
            (hidden, ["/H"], [], 1),  # written: the write moved its modification time
            # Reading without access times refused (a file of another owner): read
            # normally, then the times are set back.
            (plain, [], ["open:*A.ZIP:1:1:EPERM"], 1),
        ]
        for entries, switches, rules, setBack in cases:
            with self.subTest(switches=switches, rules=rules):
                self.archive("A.ZIP", entries)
                r = self.run_faulty(switches + ["A.ZIP"], rules)
                self.assertEqual(len(self.injected("open", "A.ZIP")), len(rules))
                count = len(entries)
                self.assertTrue(r.stdout.endswith(
                    h.report("A.ZIP", count, "none", attrs=bool(switches))), r.stdout)
                self.assertEqual(len(self.times_set("A.ZIP")), setBack, self.trace())
                h.assert_times_kept(self, self.dir / "A.ZIP")
