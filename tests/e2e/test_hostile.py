"""End to end against a hostile host: logs that are symbolic links, names built to rewrite
the operator's terminal or forge log entries, a folder swapped between its listing and the
open, a writer who may not set the archive's times, signals in the middle of a clean, a
file-size limit and a standard output that fails while an archive is open.

Swaps at open time, slow writes and failing writes come from the test-only fault injector
(PELMORIX_FAULTINJECT). Cases that need another user run only as root, with a throwaway
user made for them.
"""

import os
import pwd
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import harness as h
import test_failures as tf
from harness import CRLF
from test_hardening import child_env, command, commented_archive
from test_logs import assert_pieces, attr_line, comment_entry, kbd_line, minutes_between

REMAP = b'X\x1b[0;68;"DIR";13pY'
REMAP_CLEAN = b"XY" + b" " * 16


def cat_v(data):
    """What `cat -v` shows for `data`, or None where there is no cat."""
    if not shutil.which("cat"):
        return None
    return subprocess.run(["cat", "-v"], input=data, stdout=subprocess.PIPE, check=True).stdout


def caret(name):
    """A name as the program shows it: control bytes in caret notation, and a C1 control in
    UTF-8 (C2 80 to C2 9F) as `cat -v` shows its two bytes."""
    shown, i = b"", 0
    while i < len(name):
        c = name[i]
        if c == 0xC2 and i + 1 < len(name) and 0x80 <= name[i + 1] <= 0x9F:
            pair = name[i:i + 2]
            shown += cat_v(pair) or b"M-B" + b"M-^" + bytes([name[i + 1] - 0x40])
            i += 2
            continue
        shown += b"^" + bytes([c ^ 0x40]) if c < 0x20 or c == 0x7F else bytes([c])
        i += 1
    return shown


def terminal_python():
    """A Python that has pyte, the terminal emulator the screen checks use, or None."""
    for python in [sys.executable, "/usr/bin/python3"]:
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import pyte"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            return python
    return None


SCREEN = """
import json, sys, pyte
screen = pyte.Screen(120, 24)
pyte.ByteStream(screen).feed(sys.stdin.buffer.read())
print(json.dumps([line.rstrip() for line in screen.display]))
"""


def screen_of(python, data):
    """The lines a UTF-8 terminal shows after `data`, as pyte emulates it."""
    import json
    out = subprocess.run([python, "-c", SCREEN], input=data, stdout=subprocess.PIPE,
                         check=True).stdout
    return [line for line in json.loads(out)]


def remap_archive():
    """A hidden entry, then an entry whose comment holds a keyboard reassignment; and the
    bytes it has once cleaned under /H."""
    return commented_archive(REMAP, REMAP_CLEAN,
                             entries_before=[h.Entry(b"HID.TXT", b"x", attr=0x22)])


def start(args, cwd, env_extra=None, preexec_fn=None, binary=None):
    """Starts the binary (or a copy of it); its output is read by the caller."""
    cmd = command(args)
    if binary is not None:
        cmd[len(h.LAUNCHER)] = binary
    return subprocess.Popen(cmd, cwd=str(cwd), env=child_env(env_extra),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)


def run_with(args, cwd, env_extra=None, preexec_fn=None, timeout=30, binary=None):
    proc = start(args, cwd, env_extra, preexec_fn, binary)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("pelmorix did not finish within %d s" % timeout) from None
    return h.Result(stdout=out, code=proc.returncode, stderr=err)


def lost_line(name, reason=b"Operation not permitted"):
    return (b"Pelmorix: could not restore the date and time of " + caret(name) + b": "
            + reason + b"\n")


@h.posix_only("symbolic links as logs")
class SymlinkedLogs(h.ScratchTest):
    """A log whose last component is a symbolic link is never written through it: the run
    goes as if the log could not be opened, and the file it points at stays as it was."""

    def test_links_as_the_log_are_refused(self):
        original, cleaned = remap_archive()
        for switch in ["/Limp.log", "/Cimp.log"]:
            for target in ["victim", "missing", "sub/victim"]:
                with self.subTest(switch=switch, target=target), h.Scratch() as s:
                    (s.dir / "sub").mkdir()
                    for victim in [s.dir / "victim", s.dir / "sub" / "victim"]:
                        h.write_file(victim, b"* * * * * root true\n")
                    os.symlink(target, s.dir / "imp.log")
                    h.write_file(s.dir / "A.ZIP", original)
                    r = h.run(["/H", "/E", switch, "A.ZIP"], s.dir)
                    self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, True, False)
                                     + h.report("A.ZIP", 2, "remap", attrs=True))
                    self.assertEqual(r.code, 5)
                    self.assertEqual(r.stderr, b"")
                    for victim in [s.dir / "victim", s.dir / "sub" / "victim"]:
                        h.assert_times_kept(self, victim)
                        self.assertEqual(victim.read_bytes(), b"* * * * * root true\n")
                    self.assertFalse((s.dir / "missing").exists(), "a dangling link was followed")
                    self.assertTrue((s.dir / "imp.log").is_symlink())
                    self.assertEqual((s.dir / "A.ZIP").read_bytes(), cleaned)

    def test_a_linked_folder_in_the_log_name_is_the_operators_own(self):
        # Only the last component is refused: the folder part is as the operator typed it.
        original, _ = remap_archive()
        (self.dir / "real").mkdir()
        os.symlink("real", self.dir / "logs")
        h.write_file(self.dir / "A.ZIP", original)
        t0 = time.time()
        r = h.run(["/H", "/Llogs\\imp.log", "A.ZIP"], self.dir)
        self.assertEqual(r.code, 0)
        assert_pieces(self, (self.dir / "real" / "imp.log").read_bytes(),
                      kbd_line(b"A.ZIP") + attr_line(b"A.ZIP"), minutes_between(t0, time.time()),
                      "the log")


@h.posix_only("control bytes in file names")
class ControlBytesInNames(h.ScratchTest):
    """Names and specs reach the terminal and the logs with every control byte in caret
    notation; bytes from 0x80 up and the cleaned comment text stay as they are."""

    NAMES = [
        b"\x1b[1A\x1b[2K\rEVIL.ZIP        :    1 File(s) in ZIP -- No Comments Found.\r\n.ZIP",
        b"A\nB.ZIP",
        b"\x1b]0;owned\x07.ZIP",
        b'\x1b[0;68;"DIR";13p.ZIP',
        b"\x7f\x01\x1f.ZIP",
        b"\x80\xe9\xff.ZIP",       # a code page's letters, left alone
        b"caf\xc3\xa9.ZIP",        # UTF-8, left alone
        b"A\xc2\x9b2J.ZIP",         # CSI as a UTF-8 C1 control: the screen cleared
        b"\xc2\x9bA\xc2\x9b2K\rZ.ZIP",  # the line above rewritten
        b"\xc2\x9d0;owned\xc2\x9c.ZIP",  # OSC ... ST, the window's title
        b"\x9b2J\xc2\xa9.ZIP",       # raw 9B is CP437's cent sign; C2 A9 is UTF-8's (c)
    ]

    def test_report_and_log_lines_show_caret_notation(self):
        original, cleaned = remap_archive()
        for name in self.NAMES:
            with self.subTest(name=name), h.Scratch() as s:
                (s.dir / "up").mkdir()
                path = h.write_file(os.fsdecode(os.path.join(os.fsencode(s.dir), b"up", name)),
                                    original)
                t0 = time.time()
                r = h.run(["/H", "/E", "/Lboth.log", "/Cboth.log", "up\\*.ZIP"], s.dir)
                minutes = minutes_between(t0, time.time())
                shown = caret(name)
                self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, True, False)
                                 + shown.ljust(12) + b":  " + b"  2 File(s) in ZIP"
                                 + b" -- Keyboard Remaps Removed! (Attributes Reset!)" + CRLF)
                self.assertEqual(r.code, 5)
                for out in (r.stdout, (s.dir / "both.log").read_bytes()):
                    self.assertNotIn(b"\x1b", out.replace(REMAP_CLEAN, b""))
                assert_pieces(self, (s.dir / "both.log").read_bytes(),
                              comment_entry(b"up\\" + shown, REMAP_CLEAN) + kbd_line(shown)
                              + attr_line(shown), minutes, "the log")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), cleaned)

    def test_a_spec_with_control_bytes_in_the_no_match_line(self):
        # Arguments are split at control bytes, so they come through PXPARM, unchanged.
        cases = [(b"\x1b[2J\x1b[HNONE", b"^[[2J^[[HNONE.ZIP"),
                 (b"up\\\x1b]2;x\x07*.*", b"up\\^[]2;x^G*.*"),
                 (b"\x7fDEL", b"^?DEL.ZIP"),
                 (b"\xc2\x9b2JNONE", b"M-BM-^[2JNONE.ZIP"),
                 (b"\x9bNONE", b"\x9bNONE.ZIP")]
        for spec, shown in cases:
            with self.subTest(spec=spec):
                r = h.run(["/E"], self.dir, pxparm=spec)
                self.assertEqual(r.stdout, h.BANNER + b"  *** No Matching Files Found For "
                                 + shown + CRLF)
                self.assertEqual(r.code, 6)

    def test_the_notation_is_cat_v_s(self):
        if cat_v(b"") is None:
            self.skipTest("needs cat (coreutils)")
        for second in range(0x80, 0xA0):
            pair = bytes([0xC2, second])
            with self.subTest(pair=pair):
                r = h.run(["/E"], self.dir, pxparm=b"N" + pair)
                self.assertEqual(r.stdout, h.BANNER + b"  *** No Matching Files Found For N"
                                 + cat_v(pair) + b".ZIP" + CRLF)

    def test_a_c1_name_on_standard_error(self):
        # The hint for a lost "/" and the reason a folder could not be listed show the spec
        # as the report does.
        r = h.run(["/E"], self.dir, pxparm=b"no\\\xc2\x9b2Jsuch\\x/\xc2\x9b2J.zip")
        self.assertEqual(r.code, 6)
        for out in (r.stdout, r.stderr):
            self.assertNotIn(b"\xc2\x9b", out)
        self.assertIn(b"M-BM-^[2J", r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 2, r.stderr)

    def test_the_screen_shows_the_report_as_it_is(self):
        # A UTF-8 terminal (pyte) obeys C1 controls in UTF-8: the raw names clear the screen
        # or rewrite the line above. What the run prints leaves every line as printed.
        python = terminal_python()
        if python is None:
            self.skipTest("needs pyte (Debian python3-pyte) to emulate a terminal")
        original, _ = remap_archive()
        for name in [b"A\xc2\x9b2J.ZIP", b"\xc2\x9bA\xc2\x9b2K\rZ.ZIP",
                     b"\xc2\x9b1;1H\xc2\x9b2K.ZIP"]:
            with self.subTest(name=name), h.Scratch() as s:
                h.write_file(os.fsdecode(os.path.join(os.fsencode(s.dir), name)), original)
                r = h.run(["/E", "*.ZIP"], s.dir)
                self.assertEqual(r.code, 5)
                self.assertNotEqual(screen_of(python, h.BANNER + name + CRLF)[:3],
                                    ["", "Pelmorix" + " " * 45 + "Version 1.1", ""],
                                    "the terminal does not obey the name: no check")
                shown = screen_of(python, r.stdout)
                expected = [line.decode("latin-1") for line in r.stdout.split(CRLF)]
                self.assertEqual(shown[:len(expected)], expected)
                self.assertIn(caret(name).decode("latin-1").ljust(12) + ":  ", shown[3])


@tf.needs_injector
class SwapAfterTheListing(tf.FailureTest):
    """The folder was listed; before the open, a hostile user swaps it (or the file in it)
    for a symbolic link to what the run must not touch."""

    def layout(self):
        original, cleaned = commented_archive(b"ab\x1b[1;33mcd", b"abcd" + b" " * 7)
        for folder in ("up", "secret"):
            (self.dir / folder).mkdir()
            h.write_file(self.dir / folder / "A.ZIP", original)
        return original, cleaned

    def test_a_folder_swapped_for_a_link(self):
        for spec in ["up\\*.ZIP", "up\\A.ZIP", "up\\A"]:
            with self.subTest(spec=spec):
                for p in ("up", "up.listed", "secret"):
                    if (self.dir / p).is_symlink():
                        (self.dir / p).unlink()
                    elif (self.dir / p).exists():
                        shutil.rmtree(self.dir / p)
                original, cleaned = self.layout()
                env = self.fault_env([])
                env["FI_SWAP"] = "*A.ZIP:up:secret"
                r = h.run(["/E", spec], self.dir, env_extra=env)
                self.assertTrue((self.dir / "up").is_symlink(), "the swap did not happen")
                self.assertEqual(r.stdout, h.BANNER + h.report("A.ZIP", 1, "ansi"))
                self.assertEqual(r.code, 3)
                # The archive listed is the one cleaned; the one behind the link is untouched.
                h.assert_times_kept(self, self.dir / "secret" / "A.ZIP")
                self.assertEqual((self.dir / "secret" / "A.ZIP").read_bytes(), original)
                h.assert_times_kept(self, self.dir / "up.listed" / "A.ZIP")
                self.assertEqual((self.dir / "up.listed" / "A.ZIP").read_bytes(), cleaned)

    def test_the_file_swapped_for_a_link(self):
        original, _ = self.layout()
        env = self.fault_env([])
        env["FI_SWAP"] = "*A.ZIP:up/A.ZIP:../secret/A.ZIP"
        r = h.run(["/E", "/B", "up\\*.ZIP"], self.dir, env_extra=env)
        self.assertTrue((self.dir / "up" / "A.ZIP").is_symlink(), "the swap did not happen")
        self.assertEqual(r.stdout, h.BANNER + h.FATAL(5) + h.UNABLE)
        self.assertEqual(r.code, 6)
        h.assert_times_kept(self, self.dir / "secret" / "A.ZIP")
        self.assertEqual((self.dir / "secret" / "A.ZIP").read_bytes(), original)


@h.posix_only("file owners and another user")
@unittest.skipUnless(os.name == "posix" and os.geteuid() == 0 and not h.LAUNCHER
                     and shutil.which("useradd") and shutil.which("userdel"),
                     "needs root (and useradd) to make a throwaway user who does not own the "
                     "archive")
class WriterWhoIsNotTheOwner(h.ScratchTest):
    """The upload account owns the archive, the BBS group may write it: such a writer may
    clean it but not set its times back. Standard output and the exit code stay as they
    are; one line on standard error names the archive and the reason."""

    @classmethod
    def setUpClass(cls):
        if os.environ.get("PELMORIX_COVERAGE_RUN"):
            raise unittest.SkipTest("a coverage build's counters cannot be written by another "
                                    "user (scripts/coverage.sh)")
        cls.user = "pmx" + uuid.uuid4().hex[:8]
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        cls.user], check=True, stdout=subprocess.DEVNULL)
        entry = pwd.getpwnam(cls.user)
        cls.uid, cls.gid = entry.pw_uid, entry.pw_gid
        # The checkout may be one only root can enter (a clone under /root, or in a folder
        # made by mktemp -d): the user runs a copy of the binary from a folder made for it.
        cls.reach = tempfile.mkdtemp(prefix="pelmorix-user-")
        os.chmod(cls.reach, 0o755)
        cls.binary = os.path.join(cls.reach, os.path.basename(h.BIN))
        shutil.copy2(h.BIN, cls.binary)
        os.chmod(cls.binary, 0o755)
        probe = subprocess.run(["/bin/sh", "-c", 'test -x "$0" && cd "$1"', cls.binary,
                                tempfile.gettempdir()], preexec_fn=cls.drop_to(cls.uid, cls.gid),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            cls.tearDownClass()
            raise unittest.SkipTest("another user cannot reach %s and %s, where the binary's "
                                    "copy and the fixtures go" % (cls.reach,
                                                                  tempfile.gettempdir()))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["userdel", cls.user], check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(getattr(cls, "reach", ""), ignore_errors=True)

    @staticmethod
    def drop_to(uid, gid):
        def drop():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        return drop

    def as_user(self):
        return self.drop_to(self.uid, self.gid)

    def test_times_lost_are_told_on_standard_error(self):
        os.chmod(self.dir, 0o755)
        original, cleaned = remap_archive()
        plain = h.build_zip(tf.PLAIN).data
        cases = [
            # (name, bytes, switches, report, exit code, line on standard error)
            (b"A.ZIP", original, ["/H"], h.report("A.ZIP", 2, "remap", attrs=True), 0, True),
            (b"\x1b[2JB\n.ZIP", original, ["/H"],
             caret(b"\x1b[2JB\n.ZIP").ljust(12) + b":    2 File(s) in ZIP -- Keyboard Remaps"
             b" Removed! (Attributes Reset!)" + CRLF, 0, True),
            # Nothing written: its date and time never moved, and nothing is said.
            (b"P.ZIP", plain, [], h.report("P.ZIP", 1, "none"), 0, False),
        ]
        for number, (name, data, switches, line, code, told) in enumerate(cases):
            with self.subTest(name=name):
                work = self.dir / ("case%d" % number)
                work.mkdir()
                os.chmod(work, 0o777)
                path = os.fsdecode(os.path.join(os.fsencode(work), name))
                h.write_file(path, data)
                os.chmod(path, 0o666)  # owned by root, written by anyone
                # Arguments are split at control bytes: the name is found by a wildcard.
                r = run_with(switches + ["*.ZIP"], work, preexec_fn=self.as_user(),
                             binary=self.binary)
                self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, bool(switches), False)
                                 + line)
                self.assertEqual(r.code, code)
                self.assertEqual(r.stderr, lost_line(name) if told else b"")
                st = os.lstat(path)
                if told:
                    self.assertNotEqual(st.st_mtime_ns, h.OLD_MTIME_NS)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), cleaned)
                else:
                    self.assertEqual(st.st_mtime_ns, h.OLD_MTIME_NS)


# A 65,535-byte archive comment in which every 255-byte piece holds sequences to remove.
LONG_COMMENT = (b"Hello \x1b[1;33mworld\x1b[0m! " * 3000)[:65535]


@tf.needs_injector
class SignalsDuringAClean(tf.FailureTest):
    """SIGINT, SIGTERM, SIGHUP and SIGKILL while a long comment is cleaned and its 258 pieces
    are logged (each log write slowed down): the comment goes back in one write, so it is
    the original or the cleaned one whole, never a mix; the log holds whole entries only,
    none before the comment is cleaned; the archive has its old times, and the run ends by
    the signal."""

    def reference(self):
        z = h.build_zip(tf.PLAIN, archive_comment=LONG_COMMENT)
        h.write_file(self.dir / "REF.ZIP", z.data)
        r = h.run(["REF.ZIP"], self.dir)
        self.assertEqual(r.code, 0)
        cleaned = (self.dir / "REF.ZIP").read_bytes()
        (self.dir / "REF.ZIP").unlink()
        return z, cleaned

    def test_signals_at_random_moments(self):
        z, cleaned = self.reference()
        start_at = z.archive_comment_offset
        end_at = start_at + len(LONG_COMMENT)
        pieces = [(start_at + i, min(255, len(LONG_COMMENT) - i))
                  for i in range(0, len(LONG_COMMENT), 255)]
        rng = random.Random(14)
        midway = 0
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            for attempt in range(6):
                with self.subTest(signal=sig.name, attempt=attempt):
                    h.write_file(self.dir / "A.ZIP", z.data)
                    (self.dir / "com.log").unlink(missing_ok=True)
                    env = self.fault_env([])
                    env["FI_DELAY"] = "write:*com.log:2500"  # 258 entries: about 0.65 s
                    proc = start(["/Ccom.log", "A.ZIP"], self.dir, env)
                    time.sleep(rng.uniform(0.0, 0.6))
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, -sig, (out, err))
                    if sig != signal.SIGKILL:
                        h.assert_times_kept(self, self.dir / "A.ZIP")
                    after = (self.dir / "A.ZIP").read_bytes()
                    self.assertEqual(len(after), len(z.data))
                    self.assertEqual(after[:start_at], z.data[:start_at])
                    self.assertEqual(after[end_at:], z.data[end_at:])
                    comment = after[start_at:end_at]
                    self.assertIn(comment, (z.data[start_at:end_at], cleaned[start_at:end_at]),
                                  "the comment is neither original nor cleaned")

                    # Each piece is logged as one whole entry, after the comment's write.
                    def entries(k):
                        return b"".join(b"Comment Found in A.ZIP:" + CRLF + cleaned[off:off + n]
                                        + CRLF + CRLF for off, n in pieces[:k])
                    log = (self.dir / "com.log").read_bytes() \
                        if (self.dir / "com.log").exists() else b""
                    logged = [k for k in range(len(pieces) + 1) if entries(k) == log]
                    self.assertEqual(len(logged), 1, "the log holds a torn entry")
                    if logged[0] > 0:
                        self.assertEqual(comment, cleaned[start_at:end_at],
                                         "a piece was logged before the comment was cleaned")
                    midway += 0 < logged[0] < len(pieces)
        self.assertGreater(midway, 0, "no signal came in the middle of a clean")

    def test_a_stop_during_the_write_leaves_each_comment_whole(self):
        # Without a comment log the changes the read window holds go back together: the
        # write is slowed down and the run stopped at random moments around it, by signals
        # it handles and by SIGKILL. Every file comment, of two 255-byte pieces with a
        # sequence in each, is its original or its cleaned self.
        comment = (b"x" * 250 + b"\x1b[1m" + b"y" * 250 + b"\x1b[0;68;\"del\";13p")[:510]
        entries = [h.Entry(b"F%03d.TXT" % i, b"data", comment=comment) for i in range(60)]
        z = h.build_zip(entries)
        h.write_file(self.dir / "REF.ZIP", z.data)
        self.assertEqual(h.run(["REF.ZIP"], self.dir).code, 0)
        cleaned = (self.dir / "REF.ZIP").read_bytes()
        (self.dir / "REF.ZIP").unlink()
        rng = random.Random(30)
        seen = set()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for attempt in range(5):
                with self.subTest(signal=sig.name, attempt=attempt):
                    h.write_file(self.dir / "A.ZIP", z.data)
                    env = self.fault_env([])
                    env["FI_DELAY"] = "pwrite:*A.ZIP:200000"
                    proc = start(["A.ZIP"], self.dir, env)
                    time.sleep(rng.uniform(0.0, 0.3))
                    proc.send_signal(sig)
                    proc.communicate(timeout=30)
                    after = (self.dir / "A.ZIP").read_bytes()
                    self.assertEqual(len(after), len(z.data))
                    for number, off in enumerate(z.comment_offsets):
                        got = after[off:off + len(comment)]
                        self.assertIn(got, (z.data[off:off + len(comment)],
                                            cleaned[off:off + len(comment)]),
                                      "comment %d is neither original nor cleaned" % number)
                        seen.add(got == cleaned[off:off + len(comment)])
                    h.assert_unchanged_except(self, z.data, after,
                                              [(off, len(comment)) for off in z.comment_offsets])
        self.assertIn(False, seen, "no stop came before the write")

    def test_a_signal_ignored_by_the_caller_stays_ignored(self):
        # nohup: SIGHUP ignored before the run starts does not end it.
        z, cleaned = self.reference()
        h.write_file(self.dir / "A.ZIP", z.data)
        env = self.fault_env([])
        env["FI_DELAY"] = "pwrite:*A.ZIP:1000"
        proc = start(["A.ZIP"], self.dir, env,
                     preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        time.sleep(0.1)
        proc.send_signal(signal.SIGHUP)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, h.BANNER + h.report("A.ZIP", 1, "ansi"))
        h.assert_times_kept(self, self.dir / "A.ZIP")
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), cleaned)


def file_size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@h.posix_only("RLIMIT_FSIZE")
class FileSizeLimit(h.ScratchTest):
    """A write past the file-size limit fails (EFBIG) instead of killing the run."""

    LIMIT = 70000

    def test_comment_log_past_the_limit_is_a_log_that_cannot_be_written(self):
        original, cleaned = remap_archive()
        h.write_file(self.dir / "A.ZIP", original)
        old_log = b"x" * (self.LIMIT - 1) + b"\n"
        h.write_file(self.dir / "com.log", old_log)
        r = run_with(["/H", "/E", "/Ccom.log", "A.ZIP"], self.dir,
                     preexec_fn=file_size_limit(self.LIMIT))
        self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, True, False)
                         + h.report("A.ZIP", 2, "remap", attrs=True))
        self.assertEqual(r.code, 5)
        self.assertEqual(r.stderr, b"")
        h.assert_times_kept(self, self.dir / "A.ZIP")
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), cleaned)
        self.assertEqual((self.dir / "com.log").read_bytes(), old_log)

    def test_archive_write_past_the_limit_ends_the_run_abnormally(self):
        # The comment lies past the limit: its write fails, and the run ends in its words,
        # with the archive's times put back.
        z = h.build_zip([h.Entry(b"BIG.DAT", b"\0" * (self.LIMIT + 10))],
                        archive_comment=b"ab\x1b[1mcd")
        h.write_file(self.dir / "A.ZIP", z.data)
        r = run_with(["/B", "A.ZIP"], self.dir, preexec_fn=file_size_limit(self.LIMIT))
        self.assertEqual(r.stdout, h.BANNER + h.label("A.ZIP") + tf.HARDWARE + CRLF
                         + tf.TERMINATED)
        self.assertEqual(r.code, 1)
        h.assert_times_kept(self, self.dir / "A.ZIP")
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), z.data)


@tf.needs_injector
class StandardOutputFailsMidArchive(tf.FailureTest):
    """Standard output fails while an archive is open: the run ends with 101, and the archive
    gets its times back and is closed; what was written stays."""

    def test_failing_output_with_the_archive_open(self):
        z = self.archive("A.ZIP", tf.HIDDEN_THEN_ANSI)
        comment = z.comment_offsets[1]
        cases = [
            # The label goes out before the first comment log entry: banner 3 lines, notice
            # 2, then the label is the sixth write. The attribute and the comment went back
            # in one write before it.
            (["/H", "/Ccom.log", "A.ZIP"], ["write:<stdout>:6:0:EPIPE"], True),
            # A failure's message goes out at once: the one write of the attribute and the
            # comment meets a drive gone, and its message cannot be written.
            (["/B", "/H", "A.ZIP"], ["write:<stdout>:6:0:EPIPE", "pwrite:*A.ZIP:1:0:ENXIO"],
             False),
        ]
        for args, rules, written in cases:
            with self.subTest(args=args):
                z = self.archive("A.ZIP", tf.HIDDEN_THEN_ANSI)
                r = self.run_faulty(args, rules)
                self.assertEqual(r.code, 101)
                self.assertEqual(r.stdout, h.BANNER + h.NOTICE(False, True, False))
                self.assert_injected("write", "<stdout>")
                h.assert_times_kept(self, self.dir / "A.ZIP")
                after = (self.dir / "A.ZIP").read_bytes()
                self.assertEqual(after[z.attr_offsets[0]],
                                 0x20 if written else z.data[z.attr_offsets[0]])
                self.assertEqual(after[comment:comment + 11],
                                 b"abcd       " if written else b"ab\x1b[1;33mcd")
                h.assert_unchanged_except(self, z.data, after,
                                          [(z.attr_offsets[0], 1), (comment, 11)])
                closes = [r for f, p, r in self.trace() if f == "close" and p == "A.ZIP"]
                self.assertEqual(closes, ["0"], self.trace())
                self.assertFalse((self.dir / "com.log").exists())


@tf.needs_injector
class StandardOutputToAFile(tf.FailureTest):
    """Standard output that is a file gathers lines into larger writes: the same bytes in
    far fewer writes, a failing write still ends the run with its number, and a signal hands
    over every line gathered before it."""

    COUNT = 200

    def archives(self):
        expected = h.BANNER
        for i in range(self.COUNT):
            name = "A%04d.ZIP" % i
            self.archive(name, tf.PLAIN)
            expected += h.report(name, len(tf.PLAIN), "none")
        return expected

    def run_to_file(self, env, signal_after=None):
        out_path = self.dir.parent / (self.dir.name + ".out")
        self.addCleanup(lambda: out_path.unlink(missing_ok=True))
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(command(["/E", "*.ZIP"]), cwd=str(self.dir),
                                    env=child_env(env), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.PIPE)
            if signal_after is not None:
                # Signalled once that many archives are closed, as the injector's trace shows.
                deadline = time.monotonic() + 30
                while len(self.closed_archives()) < signal_after and proc.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "the run does not get going")
                    time.sleep(0.005)
                proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=60)
        return proc.returncode, out_path.read_bytes(), err

    def closed_archives(self):
        return [p for f, p, r in self.trace() if f == "close" and p.endswith(".ZIP")]

    def stdout_writes(self):
        return [r for f, p, r in self.trace() if f == "write" and p == "<stdout>"]

    def test_the_same_bytes_in_fewer_writes(self):
        expected = self.archives()
        self.assertEqual(h.run(["/E", "*.ZIP"], self.dir).stdout, expected)  # a pipe
        code, out, err = self.run_to_file(self.fault_env([]))
        self.assertEqual((code, out, err), (1, expected, b""))
        writes = self.stdout_writes()
        self.assertGreater(len(writes), 0, self.trace()[:20])
        self.assertLess(len(writes), expected.count(CRLF) // 10,
                        "%d writes for %d lines" % (len(writes), expected.count(CRLF)))

    def test_a_failing_write_ends_the_run_with_its_number(self):
        self.archives()
        # The first write goes out at once, so an output that fails from the start ends the
        # run before any archive is opened; a later one ends it at the write that fails.
        for nth in (1, 2):
            with self.subTest(failing_write=nth):
                code, out, _ = self.run_to_file(self.fault_env(["write:<stdout>:%d:0:ENOSPC" % nth]))
                self.assertEqual(code, 101)
                self.assert_injected("write", "<stdout>")
                opened = [p for f, p, r in self.trace() if f == "open" and p.endswith(".ZIP")]
                if nth == 1:
                    self.assertEqual(out, b"")
                    self.assertEqual(opened, [])
                else:
                    self.assertEqual(out, CRLF)
                    self.assertLess(len(opened), self.COUNT, "the run went on to the end")

    def test_a_signal_hands_over_every_line_gathered(self):
        expected = self.archives()
        env = self.fault_env([])
        env["FI_DELAY"] = "pread:*.ZIP:3000"  # one read per archive: about 0.6 s in all
        code, out, _ = self.run_to_file(env, signal_after=20)
        self.assertEqual(code, -signal.SIGTERM)
        closed = len(self.closed_archives())
        self.assertTrue(0 < closed < self.COUNT, "the signal came at %d archives" % closed)
        lines = out.count(CRLF) - h.BANNER.count(CRLF)
        # Every line that was written is there, whole; the archive closed last may have
        # been ended by the signal before its line.
        self.assertEqual(out, expected[:len(out)])
        self.assertTrue(out.endswith(CRLF))
        self.assertIn(closed - lines, (0, 1), "%d archives closed, %d lines" % (closed, lines))


if __name__ == "__main__":
    unittest.main()
