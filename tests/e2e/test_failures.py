"""Failures on the real binary: I/O errors injected into its calls, the operator's
Abort/Retry question through a pipe and through a real terminal, and the abnormal end.

Errors are injected with the test-only library tests/faultinject (env PELMORIX_FAULTINJECT),
preloaded into the pelmorix process alone. Its FI_LOG trace lets every case check that the
failure it is about did happen, so no case passes because something else went wrong.

Result numbers that no host error reaches, so that only a fake host can show their
messages: 154 "CRC error in the data", 158 "Sector Not Found" and 161 "Disk
read fault" (an EIO on a read is 100, on a write 160); 102, because every archive is opened
by its path; 151, 153, 155, 157 and 159, which only DOS's critical-error codes produced.
"""

import os
import pty
import select
import subprocess
import termios
import time
import unittest

import harness as h
from harness import CRLF

FAULTINJECT = os.environ.get("PELMORIX_FAULTINJECT", "")

QUESTION = b"(A)bort or (R)etry?   "
TERMINATED = CRLF + b"Pelmorix Terminated Abnormally." + CRLF

DISK_READ = b"   *** Disk Read Error"
DISK_FULL = b"   *** Disk Full"
WRITE_PROTECTED = b"   *** Disk is write protected!"
NOT_READY = b"   *** Drive not ready"
SEEK = b"   *** Disk Seek Error"
WRITE_FAULT = b"   *** Device write fault"
HARDWARE = b"   *** Hardware failure"


def fatal(number):
    return b"   *** Fatal I/O Error " + str(number).encode() + b" !"


# Messages after which the operator is asked (unless in /B mode).
ASKING = {DISK_READ, NOT_READY, SEEK}


def needs_injector(cls):
    cls = h.posix_only("LD_PRELOAD fault injection, flock, pseudo-terminals")(cls)
    return unittest.skipUnless(
        FAULTINJECT and os.path.exists(FAULTINJECT) and not h.LAUNCHER and os.name == "posix",
        "needs the faultinject library (PELMORIX_FAULTINJECT) and no launcher")(cls)


# A plain archive: one stored entry, no comments, no attributes to clear.
PLAIN = [h.Entry(b"ONE.TXT", b"hello\r\n")]
# One hidden MS-DOS entry: under /H its attribute field is the archive's only write.
HIDDEN = [h.Entry(b"HID.TXT", b"x", attr=0x22)]
# A hidden entry, then an entry whose comment holds an ANSI sequence: under /H the
# attribute field is written first, the cleaned comment second.
HIDDEN_THEN_ANSI = [h.Entry(b"HID.TXT", b"x", attr=0x22),
                    h.Entry(b"COM.TXT", b"y", comment=b"ab\x1b[1;33mcd")]


class FailureTest(h.ScratchTest):
    """Runs pelmorix with faults injected and reads back the injector's trace."""

    def setUp(self):
        super().setUp()
        self.trace_path = self.dir / "fi.trace"

    def archive(self, name, entries, **kwargs):
        z = h.build_zip(entries, **kwargs)
        h.write_file(self.dir / name, z.data)
        return z

    def fault_env(self, rules):
        if self.trace_path.exists():
            self.trace_path.unlink()
        env = {"LD_PRELOAD": FAULTINJECT, "FI_RULES": ";".join(rules),
               "FI_LOG": str(self.trace_path)}
        # A sanitizer build would otherwise refuse a library preloaded ahead of its runtime.
        asan = os.environ.get("ASAN_OPTIONS")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        return env

    def run_faulty(self, args, rules, stdin=subprocess.DEVNULL, timeout=30):
        return h.run(args, self.dir, env_extra=self.fault_env(rules), stdin=stdin,
                     timeout=timeout)

    def trace(self):
        """The injector's trace: (function, path, result) per call, where result is the
        return value or "fail" and the errno's name."""
        if not self.trace_path.exists():
            return []
        calls = []
        for line in self.trace_path.read_bytes().decode("latin-1").splitlines():
            words = line.split(" ")
            if len(words) > 3 and words[-2] == "fail":
                calls.append((words[0], " ".join(words[1:-2]), "fail " + words[-1]))
            else:
                calls.append((words[0], " ".join(words[1:-1]), words[-1]))
        return calls

    def injected(self, function, path):
        return [r for f, p, r in self.trace() if f == function and p == path and
                r.startswith("fail")]

    def assert_injected(self, function, path, times=1):
        self.assertEqual(len(self.injected(function, path)), times,
                         "expected %d injected %s failure(s) on %s; trace: %r"
                         % (times, function, path, self.trace()))

    def opened(self, path):
        """Paths handed to open by the program, in order, with their outcome."""
        return [r for f, p, r in self.trace() if f == "open" and p == path]

    def never_opened(self, path):
        self.assertEqual(self.opened(path), [], "%s was opened" % path)


def keep_open_pipe(test):
    """A pipe whose write end stays open for the whole test: reading it never ends."""
    r, w = os.pipe()
    test.addCleanup(os.close, r)
    test.addCleanup(os.close, w)
    return r


# The failure table: (function, errno, message). pwrite cases run on HIDDEN with /H, so
# the attribute write is the call that fails; the others on PLAIN.
WALK_ROWS = [
    ("pread", "EIO", DISK_READ),
    ("pread", "ENXIO", NOT_READY),
    ("pread", "ENODEV", NOT_READY),
    ("pread", "ENOMEDIUM", NOT_READY),
    ("pread", "EINVAL", SEEK),
    ("pread", "ESPIPE", SEEK),
    ("pread", "EOVERFLOW", HARDWARE),
    ("pread", "EBADF", fatal(6)),
    ("pwrite", "ENOSPC", DISK_FULL),
    ("pwrite", "EDQUOT", DISK_FULL),
    ("pwrite", "EROFS", WRITE_PROTECTED),
    ("pwrite", "EIO", WRITE_FAULT),
    ("pwrite", "EINVAL", SEEK),
    ("pwrite", "ENXIO", NOT_READY),
    ("pwrite", "EFBIG", HARDWARE),
    ("close", "ENXIO", NOT_READY),
    ("close", "EBADF", fatal(6)),
]

OPEN_ROWS = [
    ("open", "ENOENT", fatal(2)),
    ("open", "ENOTDIR", fatal(3)),
    ("open", "ENAMETOOLONG", fatal(3)),
    ("open", "EMFILE", fatal(4)),
    ("open", "ENFILE", fatal(4)),
    ("open", "EACCES", fatal(5)),
    ("open", "EPERM", fatal(5)),
    ("open", "EISDIR", fatal(5)),
    ("open", "ELOOP", fatal(5)),
    ("open", "EROFS", WRITE_PROTECTED),
    ("open", "ENXIO", NOT_READY),
    ("open", "ENODEV", NOT_READY),
    ("open", "EOVERFLOW", HARDWARE),
    ("fstat", "ENXIO", NOT_READY),
    ("fstat", "EOVERFLOW", HARDWARE),
    ("flock", "EWOULDBLOCK", fatal(32)),
    ("flock", "ENOLCK", HARDWARE),
]


@needs_injector
class ClassifiedFailures(FailureTest):
    """Each host error reaches the console as its message, and a failure the operator is not
    asked about, or any failure in /B mode, never waits for a key: standard input is a pipe
    that never ends, so a question would hang the run."""

    def test_walk_and_close_failures_end_the_run(self):
        for function, error, message in WALK_ROWS:
            for bbs in (True, False):
                if not bbs and message in ASKING:
                    continue  # asked outside /B: see the retry tests
                with self.subTest(function=function, errno=error, bbs=bbs):
                    writes = function == "pwrite"
                    self.archive("A.ZIP", HIDDEN if writes else PLAIN)
                    args = (["/B"] if bbs else []) + (["/H"] if writes else []) + ["A.ZIP"]
                    r = self.run_faulty(args, ["%s:*A.ZIP:1:1:%s" % (function, error)],
                                        stdin=keep_open_pipe(self), timeout=15)
                    self.assert_injected(function, "A.ZIP")
                    self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, writes, False)
                                     + h.label("A.ZIP") + message + CRLF + TERMINATED)
                    self.assertEqual(r.code, 1)

    def test_open_failures_skip_the_archive(self):
        for function, error, message in OPEN_ROWS:
            for bbs in (True, False):
                if not bbs and message in ASKING:
                    continue
                with self.subTest(function=function, errno=error, bbs=bbs):
                    self.archive("A.ZIP", PLAIN)
                    self.archive("B.ZIP", PLAIN)
                    # EPERM on open is also what refuses reading without access times:
                    # the program then opens once more without asking for that.
                    times = 2 if (function, error) == ("open", "EPERM") else 1
                    r = self.run_faulty((["/B"] if bbs else []) + ["/E", "A.ZIP", "B.ZIP"],
                                        ["%s:*A.ZIP:1:%d:%s" % (function, times, error)],
                                        stdin=keep_open_pipe(self), timeout=15)
                    self.assert_injected(function, "A.ZIP", times)
                    self.assertEqual(r.stdout, h.BANNER + message + CRLF + h.UNABLE
                                     + h.report("B.ZIP", 1, "none"))
                    self.assertEqual(r.code, 6)
                    # A descriptor opened before the failing check is not left open.
                    opens = [x for x in self.opened("A.ZIP") if not x.startswith("fail")]
                    closes = [r for f, p, r in self.trace() if f == "close" and p == "A.ZIP"]
                    self.assertEqual(len(opens), len(closes), self.trace())

    def test_abnormal_end_exit_code(self):
        # 6 under /E, 1 without, whatever the result level reached before (5 here).
        for args, code in ((["/B"], 1), (["/B", "/E"], 6)):
            with self.subTest(args=args):
                self.archive("A.ZIP", PLAIN, archive_comment=b"\x1b[0;68;\"dir\";13p")
                self.archive("B.ZIP", PLAIN)
                r = self.run_faulty(args + ["A.ZIP", "B.ZIP"], ["pread:*B.ZIP:1:1:EIO"],
                                    stdin=keep_open_pipe(self), timeout=15)
                self.assert_injected("pread", "B.ZIP")
                self.assertEqual(r.stdout, h.BANNER + h.report("A.ZIP", 1, "remap")
                                 + h.label("B.ZIP") + DISK_READ + CRLF + TERMINATED)
                self.assertEqual(r.code, code)

    def test_futimens_failure_is_ignored(self):
        # Setting the times is not guarded: no message, no question, the run goes on; the
        # archive just keeps the time of its last write.
        z = self.archive("A.ZIP", HIDDEN)
        self.archive("B.ZIP", PLAIN)
        r = self.run_faulty(["/H", "A.ZIP", "B.ZIP"], ["futimens:*A.ZIP:1:1:EIO"],
                            stdin=keep_open_pipe(self), timeout=15)
        self.assert_injected("futimens", "A.ZIP")
        self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, True, False)
                         + h.report("A.ZIP", 1, "none", attrs=True) + h.report("B.ZIP", 1, "none"))
        self.assertEqual(r.code, 0)
        self.assertNotEqual(h.stat_times(self.dir / "A.ZIP")[1], h.OLD_MTIME_NS)
        self.assertEqual(h.stat_times(self.dir / "B.ZIP"), (h.OLD_ATIME_NS, h.OLD_MTIME_NS))
        after = (self.dir / "A.ZIP").read_bytes()
        h.assert_unchanged_except(self, z.data, after, [(z.attr_offsets[0], 1)])
        self.assertEqual(after[z.attr_offsets[0]], 0x20)


@needs_injector
class OpenRetries(FailureTest):
    """A drive that is not ready at open: the operator retries or gives the archive up."""

    def test_retry_then_drive_is_ready(self):
        self.archive("A.ZIP", PLAIN)
        r = self.run_faulty(["A.ZIP"], ["open:*A.ZIP:1:1:ENXIO"], stdin=b"R")
        self.assert_injected("open", "A.ZIP")
        self.assertEqual(r.stdout, h.BANNER + NOT_READY + CRLF + QUESTION + CRLF
                         + h.report("A.ZIP", 1, "none"))
        self.assertEqual(r.code, 0)
        self.assertEqual(len(self.opened("A.ZIP")), 2)

    def test_abort_goes_on_with_the_next_archive(self):
        for args, code in ((["/H"], 0), (["/H", "/E"], 6)):
            with self.subTest(args=args):
                a = self.archive("A.ZIP", HIDDEN)
                self.archive("B.ZIP", HIDDEN)
                r = self.run_faulty(args + ["A.ZIP", "B.ZIP"], ["open:*A.ZIP:1:0:ENXIO"],
                                    stdin=b"a")
                self.assert_injected("open", "A.ZIP")
                self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, True, False)
                                 + NOT_READY + CRLF + QUESTION + CRLF + h.UNABLE
                                 + h.report("B.ZIP", 1, "none", attrs=True))
                # B was opened after A failed, which clears the bad-archive flag; the level
                # stays 6 from the failed open.
                self.assertEqual(r.code, code)
                self.assertEqual(h.stat_times(self.dir / "A.ZIP"),
                                 (h.OLD_ATIME_NS, h.OLD_MTIME_NS))
                self.assertEqual((self.dir / "A.ZIP").read_bytes(), a.data)

    def test_bbs_mode_gives_the_message_only(self):
        self.archive("A.ZIP", PLAIN)
        r = self.run_faulty(["/B", "A.ZIP"], ["open:*A.ZIP:1:0:ENXIO"],
                            stdin=keep_open_pipe(self), timeout=15)
        self.assert_injected("open", "A.ZIP")
        self.assertEqual(r.stdout, h.BANNER + NOT_READY + CRLF + h.UNABLE)
        self.assertEqual(r.code, 1)


@needs_injector
class WalkFailures(FailureTest):
    """Failures while the archive is walked and scrubbed: they continue the label line."""

    def test_retry_continues_the_report_on_a_new_line(self):
        for function, error, message in (("pread", "EIO", DISK_READ),
                                         ("pread", "ENXIO", NOT_READY),
                                         ("pread", "EINVAL", SEEK),
                                         ("pwrite", "EINVAL", SEEK),
                                         ("pwrite", "ENXIO", NOT_READY)):
            with self.subTest(function=function, errno=error):
                z = self.archive("A.ZIP", HIDDEN_THEN_ANSI)
                r = self.run_faulty(["/H", "A.ZIP"], ["%s:*A.ZIP:1:1:%s" % (function, error)],
                                    stdin=b"r")
                self.assert_injected(function, "A.ZIP")
                self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, True, False)
                                 + h.label("A.ZIP") + message + CRLF + QUESTION + CRLF
                                 + b"  2 File(s) in ZIP -- ANSI Sequences Removed"
                                 + b" (Attributes Reset!)" + CRLF)
                self.assertEqual(r.code, 0)
                # The repeated operation did its work: the old times are back, and both
                # fields are as a clean run leaves them.
                self.assertEqual(h.stat_times(self.dir / "A.ZIP"),
                                 (h.OLD_ATIME_NS, h.OLD_MTIME_NS))
                after = (self.dir / "A.ZIP").read_bytes()
                comment = z.comment_offsets[1]
                h.assert_unchanged_except(self, z.data, after,
                                          [(z.attr_offsets[0], 1), (comment, 11)])
                self.assertEqual(after[z.attr_offsets[0]], 0x20)
                self.assertEqual(after[comment:comment + 11], b"abcd       ")

    def test_retry_of_a_later_read(self):
        # The central directory lies beyond the first 64 KiB, so reaching it takes a second
        # read of the file; a retry of that read must bring the right bytes.
        self.archive("A.ZIP", [h.Entry(b"BIG.DAT", bytes(range(256)) * 300, comment=b"ok")])
        r = self.run_faulty(["A.ZIP"], ["pread:*A.ZIP:2:2:EIO"], stdin=b"rR")
        self.assert_injected("pread", "A.ZIP", times=2)
        self.assertEqual(r.stdout, h.BANNER + h.label("A.ZIP")
                         + (DISK_READ + CRLF + QUESTION + CRLF) * 2
                         + b"  1 File(s) in ZIP -- Valid Comments Found." + CRLF)
        self.assertEqual(r.code, 0)

    def test_abort_keeps_what_was_written_and_touches_nothing_later(self):
        for args, stdin, code in ((["/H"], b"", 1),           # end of input answers A
                                  (["/H", "/E"], b"xA", 6),
                                  (["/B", "/H"], None, 1)):
            with self.subTest(args=args, stdin=stdin):
                a = self.archive("A.ZIP", HIDDEN_THEN_ANSI)
                b = self.archive("B.ZIP", HIDDEN_THEN_ANSI)
                for log in ("IMP.LOG", "COM.LOG"):
                    if (self.dir / log).exists():
                        (self.dir / log).unlink()
                # The attribute and the comment go back in one write, which meets a drive
                # gone away: nothing of A changes.
                r = self.run_faulty(args + ["/LIMP.LOG", "/CCOM.LOG", "A.ZIP", "B.ZIP"],
                                    ["pwrite:*A.ZIP:1:0:ENXIO"],
                                    stdin=keep_open_pipe(self) if stdin is None else stdin,
                                    timeout=15)
                self.assert_injected("pwrite", "A.ZIP")
                asked = b"" if "/B" in args else QUESTION + CRLF
                self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, True, False)
                                 + h.label("A.ZIP") + NOT_READY + CRLF + asked + TERMINATED)
                self.assertEqual(r.code, code)
                # The end of the run gave the archive it had open its old times back.
                h.assert_times_kept(self, self.dir / "A.ZIP")
                self.assertEqual((self.dir / "A.ZIP").read_bytes(), a.data)
                # No report, no log entry for A; B is never opened.
                self.assertFalse((self.dir / "IMP.LOG").exists())
                self.assertFalse((self.dir / "COM.LOG").exists())
                self.never_opened("B.ZIP")
                self.assertEqual(h.stat_times(self.dir / "B.ZIP"),
                                 (h.OLD_ATIME_NS, h.OLD_MTIME_NS))
                self.assertEqual((self.dir / "B.ZIP").read_bytes(), b.data)


@needs_injector
class CloseFailures(FailureTest):
    def test_retried_close_fails_with_103(self):
        self.archive("A.ZIP", PLAIN)
        self.archive("B.ZIP", PLAIN)
        r = self.run_faulty(["A.ZIP", "B.ZIP"], ["close:*A.ZIP:1:1:ENXIO"], stdin=b"r")
        self.assert_injected("close", "A.ZIP")
        self.assertEqual(r.stdout, h.BANNER + h.label("A.ZIP") + NOT_READY + CRLF + QUESTION
                         + CRLF + fatal(103) + CRLF + TERMINATED)
        self.assertEqual(r.code, 1)
        # The descriptor was released by the first close and never closed again.
        self.assertEqual(len([1 for f, p, _ in self.trace() if f == "close" and p == "A.ZIP"]), 1)
        self.never_opened("B.ZIP")

    def test_aborted_close_ends_the_run(self):
        self.archive("A.ZIP", PLAIN)
        r = self.run_faulty(["/E", "A.ZIP"], ["close:*A.ZIP:1:1:ENXIO"], stdin=b"A")
        self.assert_injected("close", "A.ZIP")
        self.assertEqual(r.stdout, h.BANNER + h.label("A.ZIP") + NOT_READY + CRLF + QUESTION
                         + CRLF + TERMINATED)
        self.assertEqual(r.code, 6)


@needs_injector
class PipedAnswers(FailureTest):
    """Standard input that is a pipe or a file: each byte is a key, nothing is thrown away,
    and the end of input or a failing read answers A."""

    def test_bytes_answer_in_order(self):
        self.archive("A.ZIP", PLAIN)
        # First question: x and CR do nothing, r retries. Second: 9, blank and ESC do
        # nothing, R retries. Third: a blank, then a aborts; the R after it is never read.
        r = self.run_faulty(["A.ZIP"], ["open:*A.ZIP:1:3:ENXIO"], stdin=b"x\rr9 \x1bR aR")
        self.assert_injected("open", "A.ZIP", times=3)
        self.assertEqual(r.stdout, h.BANNER + (NOT_READY + CRLF + QUESTION + CRLF) * 3
                         + h.UNABLE)
        self.assertEqual(r.code, 1)
        self.assertEqual(len(self.opened("A.ZIP")), 3)

    def test_no_answer_aborts(self):
        cases = [("empty pipe", b"", []),
                 ("no A or R before the end", b"xyz\r\n\x1b123", []),
                 ("/dev/null", subprocess.DEVNULL, []),
                 ("read error", b"R", ["read:<stdin>:1:0:EIO"])]
        for name, stdin, extra in cases:
            with self.subTest(name):
                self.archive("A.ZIP", PLAIN)
                r = self.run_faulty(["A.ZIP"], ["open:*A.ZIP:1:0:ENXIO"] + extra, stdin=stdin,
                                    timeout=15)
                self.assertEqual(r.stdout, h.BANNER + NOT_READY + CRLF + QUESTION + CRLF
                                 + h.UNABLE)
                self.assertEqual(r.code, 1)
                self.assertEqual(len(self.opened("A.ZIP")), 1)
                if extra:
                    self.assertTrue(self.injected("read", "<stdin>"))

    def test_answer_after_input_ends_in_a_walk(self):
        # One retry is answered, the second question meets the end of input.
        self.archive("A.ZIP", PLAIN)
        r = self.run_faulty(["A.ZIP"], ["pread:*A.ZIP:1:2:EINVAL"], stdin=b"r")
        self.assert_injected("pread", "A.ZIP", times=2)
        self.assertEqual(r.stdout, h.BANNER + h.label("A.ZIP")
                         + (SEEK + CRLF + QUESTION + CRLF) * 2 + TERMINATED)
        self.assertEqual(r.code, 1)


class Terminal:
    """A pseudo-terminal whose slave side is the program's standard input; its standard
    output is a pipe, so whatever comes back on the master side is echo."""

    def __init__(self, test):
        self.test = test
        self.master, self.slave = pty.openpty()
        test.addCleanup(os.close, self.master)
        test.addCleanup(os.close, self.slave)
        self.mode = termios.tcgetattr(self.slave)
        self.proc = None
        self.out = b""

    def type(self, keys):
        os.write(self.master, keys)

    def echo(self, wait=0.3):
        """Whatever the terminal sent back within `wait` seconds."""
        got = b""
        while select.select([self.master], [], [], wait)[0]:
            try:
                chunk = os.read(self.master, 1024)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
            wait = 0.1
        return got

    def start(self, args, env_extra, cwd):
        # The answers have to be typed while the program runs, so it is started here
        # rather than through h.run; the environment is built the same way.
        env = os.environb.copy()
        env.pop(b"PXPARM", None)
        env.update({os.fsencode(k): os.fsencode(v) for k, v in env_extra.items()})
        self.proc = subprocess.Popen(list(h.LAUNCHER) + [h.BIN] + list(args), cwd=str(cwd),
                                     env=env, stdin=self.slave, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.test.addCleanup(self._reap)

    def _reap(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()

    def read_until(self, text, timeout=15):
        """Standard output up to and including `text`; fails the test on a timeout."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while text not in self.out:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self.test.fail("no %r on standard output; got %r" % (text, self.out))
            chunk = os.read(fd, 4096)
            if not chunk:
                self.test.fail("output ended before %r; got %r" % (text, self.out))
            self.out += chunk
        return self.out

    def finish(self, timeout=15):
        try:
            rest, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.test.fail("pelmorix still waits; output so far %r" % self.out)
        self.out += rest
        return self.out, self.proc.returncode


@needs_injector
class TerminalAnswers(FailureTest):
    """The question through a real terminal: single keys, no echo, keys typed ahead thrown
    away, and the terminal's mode put back afterwards."""

    def test_keys_typed_before_the_question_are_discarded(self):
        self.archive("A.ZIP", PLAIN)
        t = Terminal(self)
        # A whole line of retries waiting before the program even starts.
        t.type(b"rr\n")
        t.echo()
        t.start(["A.ZIP"], self.fault_env(["open:*A.ZIP:1:1:ENXIO"]), self.dir)
        t.read_until(QUESTION)
        lflag = termios.tcgetattr(t.slave)[3]
        self.assertFalse(lflag & termios.ECHO, "echo is still on during the question")
        self.assertFalse(lflag & termios.ICANON, "line editing is still on during the question")
        time.sleep(0.3)
        self.assertIsNone(t.proc.poll(), "a key typed before the question answered it")
        t.type(b"a")
        out, code = t.finish()
        self.assertEqual(out, h.BANNER + NOT_READY + CRLF + QUESTION + CRLF + h.UNABLE)
        self.assertEqual(code, 1)
        self.assertEqual(t.echo(0.1), b"")
        self.assertEqual(termios.tcgetattr(t.slave), t.mode)
        self.assert_injected("open", "A.ZIP")
        self.assertEqual(len(self.opened("A.ZIP")), 1)

    def test_only_a_and_r_answer_and_nothing_is_echoed(self):
        self.archive("A.ZIP", PLAIN)
        t = Terminal(self)
        t.start(["A.ZIP"], self.fault_env(["pread:*A.ZIP:1:1:EIO"]), self.dir)
        t.read_until(QUESTION)
        for key in (b"\r", b"\n", b"\x1b", b"7", b"0", b"x", b"Z", b" ", b"q"):
            t.type(key)
            self.assertEqual(t.echo(0.15), b"", "the key %r was echoed" % key)
        time.sleep(0.2)
        self.assertIsNone(t.proc.poll(), "a key other than A or R answered the question")
        t.type(b"r")
        out, code = t.finish()
        self.assertEqual(out, h.BANNER + h.label("A.ZIP") + DISK_READ + CRLF + QUESTION + CRLF
                         + b"  1 File(s) in ZIP -- No Comments Found." + CRLF)
        self.assertEqual(code, 0)
        self.assertEqual(t.echo(0.1), b"")
        self.assertEqual(termios.tcgetattr(t.slave), t.mode)

    def test_mode_is_restored_after_each_question(self):
        # Two questions in one run, the second one in the walk, then an abnormal end: the
        # terminal is back in its mode after each, and line editing works again.
        self.archive("A.ZIP", PLAIN)
        t = Terminal(self)
        t.start(["A.ZIP"], self.fault_env(["open:*A.ZIP:1:1:ENXIO", "pread:*A.ZIP:1:1:EIO"]),
                self.dir)
        t.read_until(QUESTION)
        t.type(b"R")
        t.read_until(DISK_READ + CRLF + QUESTION)
        t.type(b"A")
        out, code = t.finish()
        self.assertEqual(out, h.BANNER + NOT_READY + CRLF + QUESTION + CRLF + h.label("A.ZIP")
                         + DISK_READ + CRLF + QUESTION + CRLF + TERMINATED)
        self.assertEqual(code, 1)
        self.assertEqual(termios.tcgetattr(t.slave), t.mode)
        t.type(b"ok\n")
        self.assertEqual(t.echo(), b"ok\r\n")


if __name__ == "__main__":
    unittest.main()
