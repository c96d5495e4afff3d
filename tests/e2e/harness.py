"""Shared helpers for the end-to-end tests: running the binary, the exact console
texts, a ZIP builder that writes records byte by byte, and file-time helpers.

Python 3 standard library only. The binary under test comes from PELMORIX_BIN, an
optional launcher (such as wine) from PELMORIX_LAUNCHER, split on blanks.

A failed check in any test shows the exit code and standard error of that test's latest run
of the binary. A run that Wine failed to start is tried once more (see launch_failed).
"""

import calendar
import io
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from dataclasses import dataclass, field
from pathlib import Path

BIN = os.environ.get("PELMORIX_BIN", "")
LAUNCHER = os.environ.get("PELMORIX_LAUNCHER", "").split()
IS_WINDOWS_BUILD = BIN.lower().endswith(".exe")
SOURCE_DIR = Path(os.environ.get("PELMORIX_SOURCE_DIR") or Path(__file__).resolve().parents[2])
CORPUS_DIR = SOURCE_DIR / ".." / "shared" / "corpus"
# CI always has the shared corpus beside the clone, so there its absence is a failure.
IN_CI = os.environ.get("CI", "").lower() == "true"

CRLF = b"\r\n"


def posix_only(reason):
    """Skip a case that needs a POSIX host under a POSIX build (FIFOs, flock, root...)."""
    return unittest.skipIf(IS_WINDOWS_BUILD or os.name != "posix", "POSIX only: " + reason)


def windows_only(reason):
    """Skip a case that only applies to the Windows build."""
    return unittest.skipUnless(IS_WINDOWS_BUILD, "Windows only: " + reason)


def needs_corpus(item):
    """Decorate a test or a test class that reads the shared corpus: without the corpus it
    is skipped visibly, except in CI, where it fails."""
    if (CORPUS_DIR / "MANIFEST.tsv").exists():
        return item
    reason = "needs the shared corpus, which is not at %s" % CORPUS_DIR.resolve()
    if not IN_CI:
        return unittest.skip(reason)(item)
    if isinstance(item, type):
        original = item.setUp

        def set_up(self):
            self.fail(reason + " (CI always has it)")
            original(self)

        item.setUp = set_up
        return item

    def fail(self, *args, **kw):
        self.fail(reason + " (CI always has it)")

    return fail


def corpus_file(test, relpath):
    """The path of one file of the shared corpus; the test is skipped visibly when it is
    missing, or fails in CI."""
    path = CORPUS_DIR / relpath
    if not path.exists():
        reason = "needs the shared corpus file %s" % (CORPUS_DIR.resolve() / relpath)
        if IN_CI:
            test.fail(reason + " (CI always has it)")
        test.skipTest(reason)
    return path


# --- scratch folders -------------------------------------------------------------------

def _make_writable_and_retry(func, path, _exc):
    # Read-only files cannot be deleted on Windows; give them the write bit back.
    os.chmod(path, stat.S_IWRITE | stat.S_IREAD)
    func(path)


class Scratch:
    """A fresh temporary folder (self.dir, a Path) removed on exit."""

    def __init__(self):
        self.dir = None

    def __enter__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="pelmorix-e2e-"))
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def cleanup(self):
        if self.dir is not None and self.dir.exists():
            if sys.version_info >= (3, 12):
                shutil.rmtree(self.dir, onexc=_make_writable_and_retry)
            else:
                shutil.rmtree(self.dir, onerror=lambda f, p, e: _make_writable_and_retry(f, p, e))
        self.dir = None


class ScratchTest(unittest.TestCase):
    """TestCase whose setUp gives self.dir, a fresh folder removed after the test."""

    def setUp(self):
        super().setUp()
        self._scratch = Scratch().__enter__()
        self.dir = self._scratch.dir
        self.addCleanup(self._scratch.cleanup)


# --- running the binary ----------------------------------------------------------------

@dataclass
class Result:
    stdout: bytes
    code: int
    stderr: bytes = b""
    args: list = field(default_factory=list)

    def describe(self):
        """One paragraph for a failure message: the arguments, exit code and standard error."""
        err = self.stderr if len(self.stderr) <= 2000 else self.stderr[:2000] + b"..."
        return "pelmorix %r: exit code %d, standard error %r" % (self.args, self.code, err)


CLOSED = object()  # pass as stdin to start the program with descriptor 0 closed

# The latest run of the binary in the test now running (a list of at most one Result).
_latest = []


class CheckFailed(AssertionError):
    """A failed check; it carries the exit code and standard error of the test's latest
    run of the binary, so that no comparison of output fails without them."""

    def __init__(self, *args):
        if _latest:
            text = "" if not args or args[0] is None else str(args[0])
            args = (text + "\n    latest run: " + _latest[-1].describe(),) + args[1:]
        super().__init__(*args)


class LaunchFailure(AssertionError):
    """Wine failed to start the program twice in a row."""


# Every test of a module that imports this one fails through CheckFailed, and starts with no
# latest run.
unittest.TestCase.failureException = CheckFailed
_run_test = unittest.TestCase.run


def _run_test_afresh(self, result=None):
    _latest.clear()
    return _run_test(self, result)


unittest.TestCase.run = _run_test_afresh

# Wine's error lines carry the thread's number in front ("0024:err:module:...") once it has
# one; before that, as when it cannot map its shared memory, they begin with "err:".
_WINE_FAILURE = re.compile(rb"^(wine: |err:|[^\n]*:err:)", re.MULTILINE)


def launch_failed(stdout, stderr):
    """True when a run is Wine's failure, not the program's: nothing on standard output
    (the program writes its banner there before anything else) and Wine's own word on
    standard error ("wine: " or "err:" at the start of a line, or an ":err:" line). stdout
    is None when it went somewhere that cannot tell whether anything was written."""
    return stdout == b"" and _WINE_FAILURE.search(stderr) is not None


def launch(cmd, what, **kw):
    """subprocess.run(cmd, **kw) with standard error captured; a run that launch_failed
    is tried once more, with a line in the test output, and a second one fails the test
    with LaunchFailure. stdout may be captured (PIPE) or go to a target that is checked
    for growth when it is a regular file."""
    kw.setdefault("stderr", subprocess.PIPE)
    for attempt in (1, 2):
        before = _target_size(kw.get("stdout"))
        proc = subprocess.run(cmd, **kw)
        if kw.get("stdout") == subprocess.PIPE:
            written = proc.stdout or b""
        else:
            after = _target_size(kw.get("stdout"))
            written = b"" if before is not None and after == before else None
        stderr = proc.stderr or b""
        if not launch_failed(written, stderr):
            return proc
        if attempt == 1:
            print("\n[launch failure of %s, exit code %d, trying once more: %r]"
                  % (what, proc.returncode, stderr[:500]), file=sys.stderr, flush=True)
    raise LaunchFailure("Wine failed to start %s twice (launch failure): exit code %d, "
                        "standard error %r" % (what, proc.returncode, stderr[:2000]))


def _target_size(target):
    # The size of a regular file that standard output goes to; None for anything else.
    if target is None or target in (subprocess.PIPE, subprocess.DEVNULL, subprocess.STDOUT):
        return None
    try:
        fd = target if isinstance(target, int) else target.fileno()
        st = os.fstat(fd)
    except (OSError, AttributeError, io.UnsupportedOperation):
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def run(args, cwd, env_extra=None, pxparm=None, stdin=subprocess.DEVNULL, timeout=30,
        stdout=subprocess.PIPE, binary=None):
    """Run the binary with args (str or bytes) in cwd and return its Result.

    pxparm=None removes PXPARM from the environment, otherwise it is set to that value
    (str or bytes); a PXPARM of the caller's own environment is never passed on. stdin
    may be a file object, a descriptor, subprocess.DEVNULL, CLOSED, or bytes to feed
    through a pipe. stdout may name another target (a file object or descriptor); the
    Result's stdout is then empty. A run that outlasts timeout seconds is killed and
    fails the test. binary names another copy of the program to run.
    """
    if not BIN:
        raise AssertionError("PELMORIX_BIN is not set: the end-to-end tests need the binary")
    env = os.environb.copy() if os.name == "posix" else dict(os.environ)
    key = b"PXPARM" if os.name == "posix" else "PXPARM"
    env.pop(key, None)
    if os.name != "posix":
        for k in [k for k in env if k.upper() == "PXPARM"]:
            del env[k]
    if pxparm is not None:
        env[key] = _env_value(pxparm)
    for k, v in (env_extra or {}).items():
        env[_env_value(k)] = _env_value(v)
    feed, preexec = None, None
    if isinstance(stdin, (bytes, bytearray)):
        feed, stdin = bytes(stdin), None  # subprocess.run makes the pipe for input
    elif stdin is CLOSED:
        stdin, preexec = subprocess.DEVNULL, lambda: os.close(0)
    cmd = list(LAUNCHER) + [binary or BIN] + [os.fsencode(a) if isinstance(a, str) else a
                                              for a in args]
    try:
        proc = launch(cmd, "pelmorix", cwd=str(cwd), env=env, stdin=stdin, input=feed,
                      stdout=stdout, timeout=timeout, preexec_fn=preexec)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"pelmorix did not finish within {timeout} s: {cmd!r}; "
                             f"output so far {e.stdout!r}, standard error {e.stderr!r}") from None
    result = Result(stdout=proc.stdout or b"", code=proc.returncode, stderr=proc.stderr or b"",
                    args=list(args))
    _latest[:] = [result]
    return result


def _env_value(v):
    if os.name == "posix":
        return os.fsencode(v) if isinstance(v, str) else bytes(v)
    return v.decode("latin-1") if isinstance(v, (bytes, bytearray)) else v


# --- console texts ---------------------------------------------------------------------

def _b(text):
    return text.encode("latin-1") if isinstance(text, str) else bytes(text)


# "Version 1.1" stands in columns 54 to 64 of the title line.
BANNER = CRLF + b"Pelmorix".ljust(53) + b"Version 1.1" + CRLF + CRLF

USAGE = b"".join(line + CRLF for line in [
    b"PELMORIX [switches] filespec1 [filespec2] ... [filespecN]",
    b"",
    b"Switches:",
    b"   /B              Operating on Bulletin Board System or unattended",
    b"   /C<filespec>    Log comments of ZIPs containing improprieties",
    b"   /E              Use extended ERRORLEVEL codes",
    b"   /H              Reset HIDDEN files in ZIP",
    b"   /L<filespec>    Log ZIP improprieties to <filespec>",
    b"   /M              Read ZIP from its end, the way unzip programs do",
    b"   /N              Reset all HIDDEN, SYSTEM, or READONLY files in ZIP",
    b"   /R              Reset all READONLY files in ZIP",
    b"   /S              Reset all SYSTEM files in ZIP",
    b"   /X              Also remove what UTF-8 and VT terminals act on",
    b"",
])


def NOTICE(ro, hidden, system):
    """The attribute notice and its empty line; nothing when no reset is asked for."""
    if not (ro or hidden or system):
        return b""
    return (b"Will Reset The Following File Attribute Types:  "
            + (b"ReadOnly  " if ro else b"")
            + (b"Hidden  " if hidden else b"")
            + (b"System  " if system else b"")
            + CRLF + CRLF)


BAD = b"Not a ZIP file or bad ZIP file."
UNABLE = b"   *** Unable To Open!" + CRLF


def FATAL(number):
    """The line for a failure without a message of its own, e.g. 5 or 32."""
    return b"   *** Fatal I/O Error " + str(number).encode() + b" !" + CRLF


def NO_MATCH(spec):
    """The line for a spec that matched nothing (spec as searched, extension added)."""
    return b"  *** No Matching Files Found For " + _b(spec) + CRLF


def label(name):
    """The archive label: the name padded with blanks to 12, then ':  '."""
    return _b(name).ljust(12) + b":  "


_OUTCOMES = {
    "none": b" -- No Comments Found.",
    "valid": b" -- Valid Comments Found.",
    "ansi": b" -- ANSI Sequences Removed",
    "remap": b" -- Keyboard Remaps Removed!",
}


def report(name, count, outcome, attrs=False):
    """A full report line with CR LF; outcome is none, valid, ansi or remap, or bad
    for an archive that is no ZIP archive (count is then not shown)."""
    if outcome == "bad":
        body = BAD
    else:
        body = str(count).rjust(3).encode() + b" File(s) in ZIP" + _OUTCOMES[outcome]
    return label(name) + body + (b" (Attributes Reset!)" if attrs else b"") + CRLF


# --- ZIP builder -----------------------------------------------------------------------

LOCAL_SIG = 0x04034B50
CENTRAL_SIG = 0x02014B50
END_SIG = 0x06054B50
DOS_TIME = (4 << 11) | (5 << 5) | (6 // 2)          # 04:05:06
DOS_DATE = ((2001 - 1980) << 9) | (2 << 5) | 3      # 2001-02-03


@dataclass
class Entry:
    name: bytes
    data: bytes = b""
    comment: bytes = b""
    host: int = 0          # high byte of "version made by": 0 MS-DOS, 3 Unix
    attr: int = 0x20       # the 4-byte external file attributes
    version: int = 20      # low byte of "version made by" and "version needed"
    flags: int = 0
    method: int = 0
    extra: bytes = b""


def local_header(e, *, crc=None, compressed_size=None, uncompressed_size=None,
                 name_length=None, extra_length=None):
    """A local file header with its name and extra field (the data is not included).
    Sizes and CRC come from the entry unless given."""
    crc = zlib.crc32(e.data) if crc is None else crc
    csize = len(e.data) if compressed_size is None else compressed_size
    usize = len(e.data) if uncompressed_size is None else uncompressed_size
    return struct.pack("<IHHHHHIIIHH", LOCAL_SIG, e.version, e.flags, e.method,
                       DOS_TIME, DOS_DATE, crc, csize, usize,
                       len(e.name) if name_length is None else name_length,
                       len(e.extra) if extra_length is None else extra_length) + e.name + e.extra


def central_header(e, local_offset, *, crc=None, compressed_size=None, uncompressed_size=None,
                   name_length=None, extra_length=None, comment_length=None):
    """A central directory file header with its name, extra field and file comment."""
    crc = zlib.crc32(e.data) if crc is None else crc
    csize = len(e.data) if compressed_size is None else compressed_size
    usize = len(e.data) if uncompressed_size is None else uncompressed_size
    return struct.pack("<IBBHHHHHIIIHHHHHII", CENTRAL_SIG, e.version, e.host, e.version,
                       e.flags, e.method, DOS_TIME, DOS_DATE, crc, csize, usize,
                       len(e.name) if name_length is None else name_length,
                       len(e.extra) if extra_length is None else extra_length,
                       len(e.comment) if comment_length is None else comment_length,
                       0, 0, e.attr, local_offset) + e.name + e.extra + e.comment


def end_record(count, cd_size, cd_offset, comment=b"", *, comment_length=None):
    """An end of central directory record followed by the zipfile comment."""
    return struct.pack("<IHHHHIIH", END_SIG, 0, 0, count, count, cd_size, cd_offset,
                       len(comment) if comment_length is None else comment_length) + comment


@dataclass
class Zip:
    data: bytes
    attr_offsets: list = field(default_factory=list)
    comment_offsets: list = field(default_factory=list)
    local_offsets: list = field(default_factory=list)
    central_offsets: list = field(default_factory=list)
    archive_comment_offset: int = 0
    cd_offset: int = 0
    eocd_offset: int = 0


def build_zip(entries, archive_comment=b"", prefix=b""):
    """A whole archive: prefix, local headers with data, central directory, end record.
    Every offset in the result counts from the start of the file, prefix included."""
    out = bytearray(prefix)
    z = Zip(data=b"")
    for e in entries:
        z.local_offsets.append(len(out))
        out += local_header(e) + e.data
    z.cd_offset = len(out)
    for e, lo in zip(entries, z.local_offsets):
        start = len(out)
        z.central_offsets.append(start)
        z.attr_offsets.append(start + 38)
        z.comment_offsets.append(start + 46 + len(e.name) + len(e.extra))
        out += central_header(e, lo)
    z.eocd_offset = len(out)
    z.archive_comment_offset = z.eocd_offset + 22
    out += end_record(len(entries), z.eocd_offset - z.cd_offset, z.cd_offset, archive_comment)
    z.data = bytes(out)
    return z


def plain_entries(count, host=0, attr=0x20):
    """count small stored entries without comments: F0001.TXT, F0002.TXT ..."""
    return [Entry(b"F%04d.TXT" % (i + 1), b"data %d\r\n" % i, host=host, attr=attr)
            for i in range(count)]


# --- files and times -------------------------------------------------------------------

# Windows keeps file times in steps of 100 ns; everywhere else every nanosecond counts.
_TIME_STEP = 100 if IS_WINDOWS_BUILD else 1
OLD_MTIME_NS = calendar.timegm((2001, 2, 3, 4, 5, 6)) * 10**9 + 123456789 // _TIME_STEP * _TIME_STEP
OLD_ATIME_NS = calendar.timegm((2002, 3, 4, 5, 6, 7)) * 10**9 + 987654321 // _TIME_STEP * _TIME_STEP


def write_file(path, data, mtime_ns=None, atime_ns=None):
    """Write data to path and give it a fixed old modification and access time."""
    path = Path(path)
    path.write_bytes(data)
    os.utime(path, ns=(OLD_ATIME_NS if atime_ns is None else atime_ns,
                       OLD_MTIME_NS if mtime_ns is None else mtime_ns))
    return path


def stat_times(path):
    """(atime_ns, mtime_ns) of path, without following a symbolic link. Take it before
    reading the file's contents, which may move the access time."""
    st = os.lstat(path)
    return st.st_atime_ns, st.st_mtime_ns


def read_keeping_times(path):
    """The bytes of path, with its access and modification times put back as they were."""
    atime, mtime = stat_times(path)
    data = Path(path).read_bytes()
    os.utime(path, ns=(atime, mtime))
    return data


def assert_times_kept(test, path, atime_ns=OLD_ATIME_NS, mtime_ns=OLD_MTIME_NS):
    """Assert path still bears the given times to the nanosecond (call before reading it)."""
    test.assertEqual(stat_times(path), (atime_ns, mtime_ns),
                     "times of %s changed (atime, mtime)" % Path(path).name)


def assert_unchanged_except(test, before, after, allowed):
    """Assert before and after have equal length and differ only inside the allowed
    (offset, length) ranges."""
    test.assertEqual(len(before), len(after), "the archive's size changed")
    def inside(i):
        return any(off <= i < off + length for off, length in allowed)
    moved = [i for i in range(len(before)) if before[i] != after[i] and not inside(i)]
    test.assertEqual(moved, [], "bytes changed outside %r: first at %s" % (
        allowed, ", ".join("%d (%02x->%02x)" % (i, before[i], after[i]) for i in moved[:8])))


# --- Wine's readiness ------------------------------------------------------------------

def wine_ready(attempts=5, pause=3.0, timeout=60):
    """Whether the program, run with no arguments, gives its banner and usage within a few
    attempts: a prefix that has just booted may still be starting its services. Each
    attempt that fails is described on standard error."""
    import time
    cmd = list(LAUNCHER) + [BIN]
    with tempfile.TemporaryDirectory(prefix="pelmorix-ready-") as folder:
        for attempt in range(1, attempts + 1):
            try:
                proc = subprocess.run(cmd, cwd=folder, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=timeout)
                if proc.returncode == 0 and proc.stdout == BANNER + USAGE:
                    return True
                seen = "exit code %d, standard output %r, standard error %r" % (
                    proc.returncode, proc.stdout[:200], proc.stderr[:1000])
            except subprocess.TimeoutExpired:
                seen = "no end within %d s" % timeout
            print("readiness probe %d of %d: %s" % (attempt, attempts, seen), file=sys.stderr)
            if attempt < attempts:
                time.sleep(pause)
    return False
