"""End-to-end cases of the Windows build: DOS attributes in the file search and at open,
share modes, drive letters, the raw command line, FILETIME precision and a standard output
whose reader went away.

A small helper program (tests/windows/winhelper.cpp) sets attributes, holds a file open
with share mode 0 and reads file times as Win32 gives them. It comes from
PELMORIX_WIN_HELPER, or is built here with the MinGW-w64 compiler (PELMORIX_WIN_CXX,
default x86_64-w64-mingw32-g++).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import (BANNER, CRLF, FATAL, IS_WINDOWS_BUILD, LAUNCHER, NO_MATCH, SOURCE_DIR, UNABLE,
                     BIN, Entry, ScratchTest, assert_times_kept, build_zip, launch, launch_failed,
                     report, run, windows_only, write_file)

HELPER = os.environ.get("PELMORIX_WIN_HELPER", "")
_helper_dir = None

# FILETIME counts 100 ns ticks from 1601-01-01.
TICKS_1601_TO_1970 = 116444736000000000

# One stored entry whose comment holds an ANSI sequence: every run that opens it changes it.
ANSI = build_zip([Entry(b"A.TXT", b"a", comment=b"x\x1b[1my")])
ANSI_CLEAN = ANSI.data[:ANSI.comment_offsets[0]] + b"xy    " + ANSI.data[ANSI.comment_offsets[0] + 6:]
# A keyboard reassignment in the archive comment, for the impropriety log.
REMAP = build_zip([Entry(b"A.TXT", b"a")], archive_comment=b'\x1b[0;68;"dir";13p')


def setUpModule():
    global HELPER, _helper_dir
    if not IS_WINDOWS_BUILD or HELPER:
        return
    compiler = os.environ.get("PELMORIX_WIN_CXX") or shutil.which("x86_64-w64-mingw32-g++") \
        or (shutil.which("g++") if os.name == "nt" else None)
    if not compiler:
        raise RuntimeError("the Windows cases need winhelper.exe: set PELMORIX_WIN_HELPER or "
                           "install the MinGW-w64 compiler (PELMORIX_WIN_CXX)")
    _helper_dir = tempfile.mkdtemp(prefix="pelmorix-winhelper-")
    HELPER = os.path.join(_helper_dir, "winhelper.exe")
    subprocess.run([compiler, "-std=c++20", "-O1", "-static", "-o", HELPER,
                    str(SOURCE_DIR / "tests" / "windows" / "winhelper.cpp")],
                   check=True, timeout=300)


def tearDownModule():
    if _helper_dir:
        shutil.rmtree(_helper_dir, ignore_errors=True)


def helper(cwd, *args):
    """Runs winhelper with args in cwd and gives its standard output; fails the test when
    the helper fails. Its work can be done again safely, so a start that Wine fails is
    tried once more (launch)."""
    proc = launch(LAUNCHER + [HELPER, *args], "winhelper", cwd=str(cwd),
                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60)
    if proc.returncode != 0:
        raise AssertionError("winhelper %r failed with %d: %r %r"
                             % (args, proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout


def filetimes(cwd, name):
    """(last write, last access) of the file as FILETIME ticks."""
    written, accessed = helper(cwd, "times", name).split()
    return int(written), int(accessed)


def windows_path(path):
    """The path as the Windows build names it: under Wine the Unix root is drive Z:."""
    if os.name == "nt":
        return str(path)
    return "Z:" + str(path).replace("/", "\\")


class Holder:
    """Another process holding a file open with share mode 0 until the block ends."""

    def __init__(self, cwd, name):
        self.cwd, self.name, self.proc = cwd, name, None

    def __enter__(self):
        for attempt in (1, 2):
            errors = tempfile.TemporaryFile()
            self.proc = subprocess.Popen(LAUNCHER + [HELPER, "hold", self.name],
                                         cwd=str(self.cwd), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=errors)
            line = self.proc.stdout.readline()
            if line.strip() == b"held":
                errors.close()
                return self
            self.proc.kill()
            self.proc.wait(timeout=30)
            self.proc.stdout.close()
            self.proc.stdin.close()
            errors.seek(0)
            stderr = errors.read()
            errors.close()
            if not launch_failed(line, stderr):
                break
            if attempt == 1:
                print("\n[launch failure of winhelper hold, trying once more: %r]" % stderr[:500],
                      file=sys.stderr, flush=True)
        raise AssertionError("winhelper could not hold %s open: exit code %s, standard output "
                             "%r, standard error %r"
                             % (self.name, self.proc.returncode, line, stderr[:2000]))

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=30)
            self.proc.stdout.close()
        return False


@windows_only("DOS attributes")
class Attributes(ScratchTest):
    def put(self, name, attributes, data=ANSI.data):
        write_file(self.dir / name, data)
        if attributes:
            helper(self.dir, "attrib", name, attributes)

    def test_hidden_and_system_files_are_not_matched(self):
        cases = [("PLAIN.ZIP", "", True), ("ARCHIVE.ZIP", "A", True), ("HIDDEN.ZIP", "H", False),
                 ("SYSTEM.ZIP", "S", False), ("HIDSYS.ZIP", "HS", False),
                 ("HIDARC.ZIP", "HA", False)]
        for name, attributes, _ in cases:
            self.put(name, attributes)
        (self.dir / "FOLDER.ZIP").mkdir()
        r = run(["*.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + report("ARCHIVE.ZIP", 1, "ansi")
                         + report("PLAIN.ZIP", 1, "ansi"))
        self.assertEqual(r.code, 0)
        for name, attributes, matched in cases:
            with self.subTest(name=name, attributes=attributes):
                after = (self.dir / name).read_bytes()
                self.assertEqual(after, ANSI_CLEAN if matched else ANSI.data)
                if not matched:
                    r = run(["/E", name], self.dir)
                    self.assertEqual(r.stdout, BANNER + NO_MATCH(name))
                    self.assertEqual(r.code, 6)

    def test_read_only_archive_cannot_be_opened(self):
        for attributes in ["R", "RA"]:
            with self.subTest(attributes=attributes):
                self.put("RO.ZIP", attributes)
                # Not in BBS mode and with an answer waiting: the failure asks nothing.
                r = run(["RO.ZIP"], self.dir, stdin=b"R")
                self.assertEqual(r.stdout, BANNER + FATAL(5) + UNABLE)
                self.assertEqual(r.code, 1)
                r = run(["/E", "/B", "RO.ZIP"], self.dir)
                self.assertEqual(r.stdout, BANNER + FATAL(5) + UNABLE)
                self.assertEqual(r.code, 6)
                assert_times_kept(self, self.dir / "RO.ZIP")
                self.assertEqual((self.dir / "RO.ZIP").read_bytes(), ANSI.data)
                helper(self.dir, "attrib", "RO.ZIP", "")

    def test_read_only_log_gets_nothing(self):
        self.put("A.ZIP", "", REMAP.data)
        self.put("RO.LOG", "R", b"kept\r\n\x1a")
        r = run(["/LRO.LOG", "/CRO.LOG", "A.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + report("A.ZIP", 1, "remap"))
        self.assertEqual(r.code, 0)
        self.assertEqual((self.dir / "RO.LOG").read_bytes(), b"kept\r\n\x1a")
        helper(self.dir, "attrib", "RO.LOG", "")


@windows_only("share modes")
class Sharing(ScratchTest):
    def test_archive_held_open_elsewhere_gives_32(self):
        write_file(self.dir / "A.ZIP", ANSI.data)
        with Holder(self.dir, "A.ZIP"):
            r = run(["A.ZIP"], self.dir, stdin=b"R")
            self.assertEqual(r.stdout, BANNER + FATAL(32) + UNABLE)
            self.assertEqual(r.code, 1)
            r = run(["/E", "A.ZIP"], self.dir)
            self.assertEqual(r.code, 6)
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), ANSI.data)
        # Once the other process has let go, the same archive opens.
        r = run(["A.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + report("A.ZIP", 1, "ansi"))
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), ANSI_CLEAN)

    def test_read_only_is_reported_before_sharing(self):
        write_file(self.dir / "A.ZIP", ANSI.data)
        helper(self.dir, "attrib", "A.ZIP", "R")
        try:
            with Holder(self.dir, "A.ZIP"):
                r = run(["A.ZIP"], self.dir)
            self.assertEqual(r.stdout, BANNER + FATAL(5) + UNABLE)
        finally:
            helper(self.dir, "attrib", "A.ZIP", "")

    def test_comment_log_naming_the_open_archive_gets_nothing(self):
        # The archive is open with share mode 0 while its comments are logged, so a log
        # of the same name cannot be opened and nothing is appended to the archive.
        write_file(self.dir / "A.ZIP", ANSI.data)
        r = run(["/CA.ZIP", "A.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + report("A.ZIP", 1, "ansi"))
        self.assertEqual(r.code, 0)
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), ANSI_CLEAN)

    def test_impropriety_log_naming_the_archive_just_closed_gets_nothing(self):
        # The impropriety line comes after the close; it is refused all the same, so the
        # archive is exactly as cleaned and keeps its times.
        write_file(self.dir / "A.ZIP", REMAP.data)
        clean = REMAP.data[:REMAP.archive_comment_offset] + b" " * 16
        r = run(["/E", "/LA.ZIP", "A.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + report("A.ZIP", 1, "remap"))
        self.assertEqual(r.code, 5)
        assert_times_kept(self, self.dir / "A.ZIP")
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), clean)

    def test_log_held_open_elsewhere_is_passed_over(self):
        write_file(self.dir / "A.ZIP", REMAP.data)
        write_file(self.dir / "IMP.LOG", b"old\r\n")
        with Holder(self.dir, "IMP.LOG"):
            r = run(["/LIMP.LOG", "A.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + report("A.ZIP", 1, "remap"))
        self.assertEqual(r.code, 0)
        self.assertEqual((self.dir / "IMP.LOG").read_bytes(), b"old\r\n")


@windows_only("drive letters")
class DriveLetters(ScratchTest):
    def test_specs_with_a_drive(self):
        root = windows_path(self.dir)
        drive = root[:2]
        (self.dir / "sub").mkdir()
        (self.dir / "elsewhere").mkdir()
        log = root + "\\CMT.LOG"
        cases = [
            # spec, folder of the archive, working folder, path the comment log names
            (root + "\\*.ZIP", self.dir, self.dir / "elsewhere", root + "\\A.ZIP"),
            (drive + "*.ZIP", self.dir, self.dir, drive + "A.ZIP"),
            (drive + "A", self.dir, self.dir, drive + "A.ZIP"),
            (drive + "sub\\A.ZIP", self.dir / "sub", self.dir, drive + "sub\\A.ZIP"),
        ]
        for spec, folder, cwd, named in cases:
            with self.subTest(spec=spec):
                write_file(folder / "A.ZIP", ANSI.data)
                (self.dir / "CMT.LOG").unlink(missing_ok=True)
                r = run(["/C" + log, spec], cwd)
                self.assertEqual(r.stdout, BANNER + report("A.ZIP", 1, "ansi"))
                self.assertEqual(r.code, 0)
                self.assertEqual((folder / "A.ZIP").read_bytes(), ANSI_CLEAN)
                self.assertEqual((self.dir / "CMT.LOG").read_bytes(),
                                 b"Comment Found in " + named.encode() + b":" + CRLF
                                 + b"xy    " + CRLF + CRLF)
                (folder / "A.ZIP").unlink()

    def test_drive_spec_without_match(self):
        drive = windows_path(self.dir)[:2]
        r = run(["/E", drive + "NONE"], self.dir)
        self.assertEqual(r.stdout, BANNER + NO_MATCH(drive + "NONE.ZIP"))
        self.assertEqual(r.code, 6)


@windows_only("the raw Windows command line")
class CommandLine(ScratchTest):
    def test_program_path_with_blanks_is_dropped_whole(self):
        folder = self.dir / "my tools"
        folder.mkdir()
        shutil.copy(BIN, folder / "pelmorix.exe")
        write_file(self.dir / "A.ZIP", ANSI.data)
        r = run(["A.ZIP"], self.dir, binary=str(folder / "pelmorix.exe"), timeout=60)
        self.assertEqual(r.stdout, BANNER + report("A.ZIP", 1, "ansi"))
        self.assertEqual(r.code, 0)

    def test_quotes_are_ordinary_characters(self):
        # An argument with a blank reaches the program quoted; the quotes stay in the specs.
        write_file(self.dir / "A.ZIP", ANSI.data)
        write_file(self.dir / "B.ZIP", ANSI.data)
        r = run(["A.ZIP B.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + NO_MATCH('"A.ZIP') + NO_MATCH('B.ZIP"'))
        self.assertEqual(r.code, 1)
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), ANSI.data)


@windows_only("FILETIME precision")
class TimesKept(ScratchTest):
    def test_times_kept_to_the_tick(self):
        stamps = [
            # (mtime, atime) in nanoseconds since 1970, whole 100 ns ticks
            (978494706 * 10**9 + 1234567 * 100, 1015218367 * 10**9 + 9876543 * 100),
            (315532800 * 10**9 + 100, 315532800 * 10**9 + 200),          # 1980, a tick past
            (4102444800 * 10**9 + 9999999 * 100, 4102444800 * 10**9),    # 2100
            (-10**9 + 9999999 * 100, -2 * 10**9 + 100),                  # before 1970
        ]
        kinds = [("GOOD.ZIP", build_zip([Entry(b"A.TXT", b"a")]).data, False),
                 ("BAD.ZIP", b"PK\x03\x04short", False),
                 ("CHANGED.ZIP", ANSI.data, True)]
        for mtime, atime in stamps:
            for name, data, changes in kinds:
                with self.subTest(mtime=mtime, name=name):
                    path = write_file(self.dir / name, data, mtime_ns=mtime, atime_ns=atime)
                    expected = (mtime // 100 + TICKS_1601_TO_1970, atime // 100 + TICKS_1601_TO_1970)
                    # The helper reads a twin, never the archive itself, so no handle of it
                    # that Wine has not yet let go of can meet the archive's exclusive open.
                    write_file(self.dir / "TWIN", data, mtime_ns=mtime, atime_ns=atime)
                    self.assertEqual(filetimes(self.dir, "TWIN"), expected)
                    r = run(["/E", name], self.dir)
                    self.assertNotIn(b"Unable To Open", r.stdout)
                    self.assertEqual(filetimes(self.dir, name), expected)
                    assert_times_kept(self, path, atime_ns=atime, mtime_ns=mtime)
                    self.assertEqual(path.read_bytes() != data, changes)


@windows_only("Win32 pipes")
class StandardOutput(ScratchTest):
    def test_output_without_a_reader_ends_with_101(self):
        write_file(self.dir / "A.ZIP", ANSI.data)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = run(["/E", "A.ZIP"], self.dir, stdout=write_end, timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(r.code, 101)
        # The banner was the first write, so the run ended before the archive was opened.
        self.assertEqual((self.dir / "A.ZIP").read_bytes(), ANSI.data)


@windows_only("names and reparse points")
class HostileNames(ScratchTest):
    def test_control_bytes_in_names_and_specs_are_shown_in_caret_notation(self):
        import time
        from test_logs import assert_pieces, kbd_line, minutes_between
        # DEL may stand in a Windows name; an ESC reaches a spec only through PXPARM.
        write_file(self.dir / "X\x7fY.ZIP", REMAP.data)
        t0 = time.time()
        r = run(["/E", "/LIMP.LOG", "X*.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + b"X^?Y.ZIP    :    1 File(s) in ZIP"
                         + b" -- Keyboard Remaps Removed!" + CRLF)
        self.assertEqual(r.code, 5)
        assert_pieces(self, (self.dir / "IMP.LOG").read_bytes(), kbd_line(b"X^?Y.ZIP"),
                      minutes_between(t0, time.time()), "the log")
        r = run(["/E"], self.dir, pxparm=b"\x1b[2J\x1b]0;x\x07NONE")
        self.assertEqual(r.stdout, BANNER + NO_MATCH(b"^[[2J^[]0;x^GNONE.ZIP"))
        self.assertEqual(r.code, 6)

    def test_a_log_that_is_a_reparse_point_gets_nothing(self):
        write_file(self.dir / "A.ZIP", REMAP.data)
        write_file(self.dir / "VICTIM", b"kept\r\n")
        made = subprocess.run(LAUNCHER + [HELPER, "link", "IMP.LOG", "VICTIM"], cwd=str(self.dir),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        if made.returncode != 0:
            self.skipTest("this system made no symbolic link (Wine 8 makes none): %r"
                          % made.stderr)
        r = run(["/LIMP.LOG", "/CIMP.LOG", "A.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + report("A.ZIP", 1, "remap"))
        self.assertEqual(r.code, 0)
        self.assertEqual((self.dir / "VICTIM").read_bytes(), b"kept\r\n")


if __name__ == "__main__":
    unittest.main()
