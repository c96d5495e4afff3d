"""What the readers print for an archive, and the checks on it: a live introducer, a view that
ends inside one, what the strict invariant forbids, bytes changed where no cleaning may change
them.

The readers: Info-ZIP unzip -l, -v, -z, zipinfo and zipinfo -v, 7-Zip's 7zz l and 7zz l -slt,
bsdtar -tvf, each as its own process; Python's zipfile (the listing python3 -m zipfile -l prints
and the comments) and libzip (names and comments, through ctypes) in this process."""

import contextlib
import ctypes
import ctypes.util
import io
import os
import re
import shutil
import subprocess
import zipfile

import zipmodel

ESC = b"\x1b"
INTRODUCER_RUN = bytes(range(0x00, 0x18)) + b"\x19\x1c\x1d\x1e\x1f\x7f"
_RUN = b"[" + re.escape(INTRODUCER_RUN) + b"]"
LIVE = re.compile(b"\x1b" + _RUN + b"*\\[")
UNFINISHED = re.compile(b"\x1b" + _RUN + b"*\\Z")
# A C1 control sequence introducer as a terminal decoding UTF-8 sees it (C2 9B), or raw.
C1_CSI_UTF8 = re.compile(b"\xc2\x9b")
C1_CSI_RAW = re.compile(b"(?<![\xc0-\xff])\x9b")

EXTERNAL = [
    ("unzip -l", ["unzip", "-l"]),
    ("unzip -v", ["unzip", "-v"]),
    ("unzip -z", ["unzip", "-z"]),
    ("zipinfo", ["zipinfo"]),
    ("zipinfo -v", ["zipinfo", "-v"]),
    ("7zz l", ["7zz", "l"]),
    ("7zz l -slt", ["7zz", "l", "-slt"]),
    ("bsdtar -tvf", ["bsdtar", "-tvf"]),
]
READER_NAMES = [n for n, _ in EXTERNAL] + ["zipfile -l", "zipfile comments", "libzip"]


def available():
    """{reader: reason it is missing} for the readers that cannot be asked here."""
    missing = {}
    for name, cmd in EXTERNAL:
        if shutil.which(cmd[0]) is None:
            missing[name] = "%s is not installed" % cmd[0]
    if _libzip() is None:
        missing["libzip"] = "libzip's shared library is not installed"
    return missing


# --- the readers -------------------------------------------------------------------------

def external(cmd, path, timeout=30):
    env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
    try:
        p = subprocess.run(cmd + [str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=timeout, env=env)
        return p.stdout
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"") + b"\n[reader timed out]"


def zipfile_views(path):
    """(listing, [comments]) as python3 -m zipfile -l and ZipFile.comment show them; the
    listing is encoded as a UTF-8 terminal gets it."""
    out = io.StringIO()
    comments = []
    try:
        with zipfile.ZipFile(path) as zf, contextlib.redirect_stdout(out):
            zf.printdir()
            comments = [zf.comment] + [i.comment for i in zf.infolist()]
    except Exception:  # noqa: BLE001 - python3 -m zipfile prints the error and shows nothing
        pass
    return out.getvalue().encode("utf-8", "surrogateescape"), comments


_LIB = []


def _libzip():
    if not _LIB:
        name = ctypes.util.find_library("zip")
        lib = None
        if name:
            try:
                lib = ctypes.CDLL(name)
                lib.zip_open.restype = ctypes.c_void_p
                lib.zip_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
                lib.zip_get_archive_comment.restype = ctypes.c_void_p
                lib.zip_get_archive_comment.argtypes = [ctypes.c_void_p,
                                                        ctypes.POINTER(ctypes.c_int), ctypes.c_uint]
                lib.zip_get_num_entries.restype = ctypes.c_int64
                lib.zip_get_num_entries.argtypes = [ctypes.c_void_p, ctypes.c_uint]
                lib.zip_file_get_comment.restype = ctypes.c_void_p
                lib.zip_file_get_comment.argtypes = [ctypes.c_void_p, ctypes.c_uint64,
                                                     ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint]
                lib.zip_get_name.restype = ctypes.c_char_p
                lib.zip_get_name.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint]
                lib.zip_discard.argtypes = [ctypes.c_void_p]
            except OSError:
                lib = None
        _LIB.append(lib)
    return _LIB[0]


ZIP_RDONLY = 16
ZIP_FL_ENC_RAW = 64


def libzip_texts(path):
    """The names and comments libzip gives (as guessed and raw), or [] when it does not open
    the archive."""
    lib = _libzip()
    if lib is None:
        return None
    err = ctypes.c_int(0)
    za = lib.zip_open(os.fsencode(path), ZIP_RDONLY, ctypes.byref(err))
    if not za:
        return []
    texts = []
    try:
        n = ctypes.c_int(0)
        c = lib.zip_get_archive_comment(za, ctypes.byref(n), 0)
        if c:
            texts.append(ctypes.string_at(c, max(n.value, 0)))
        for i in range(min(lib.zip_get_num_entries(za, 0), 100000)):
            for flags in (0, ZIP_FL_ENC_RAW):
                name = lib.zip_get_name(za, i, flags)
                if name is not None:
                    texts.append(name)
                length = ctypes.c_uint32(0)
                c = lib.zip_file_get_comment(za, i, ctypes.byref(length), flags)
                if c:
                    texts.append(ctypes.string_at(c, length.value))
    finally:
        lib.zip_discard(za)
    return texts


def views(path, skip=()):
    """{reader: [texts]}: what each available reader prints (one text for a listing, one per
    name or comment for the readers in this process)."""
    shown = {}
    for name, cmd in EXTERNAL:
        if name not in skip:
            shown[name] = [external(cmd, path)]
    listing, comments = zipfile_views(path)
    shown["zipfile -l"] = [listing]
    shown["zipfile comments"] = comments
    if "libzip" not in skip:
        texts = libzip_texts(path)
        if texts is not None:
            shown["libzip"] = texts
    return shown


# --- the checks --------------------------------------------------------------------------

def harm(text, strict=False):
    """(kind, offset) of the first harmful thing in a shown text, or None. zipinfo and unzip
    show ESC as ^[ in names, which is harmless and not ESC."""
    m = LIVE.search(text)
    if m:
        return "live-introducer", m.start()
    m = UNFINISHED.search(text)
    if m:
        return "unfinished-introducer", m.start()
    m = C1_CSI_UTF8.search(text)
    if m:
        return "c1-csi-utf8", m.start()
    if strict:
        found = strict_violation(text)
        if found:
            return found
    return None


_FORBIDDEN_C0 = set(b"\x1b\x05\x07\x0e\x0f\x0c\x0b")


def _utf8_length(b, i):
    """The length of the complete, valid UTF-8 character at b[i], or 0 (table 3-7 ranges)."""
    c = b[i]
    if c < 0x80:
        return 1
    if 0xC2 <= c <= 0xDF:
        ranges = [(0x80, 0xBF)]
    elif c == 0xE0:
        ranges = [(0xA0, 0xBF), (0x80, 0xBF)]
    elif 0xE1 <= c <= 0xEC or 0xEE <= c <= 0xEF:
        ranges = [(0x80, 0xBF)] * 2
    elif c == 0xED:
        ranges = [(0x80, 0x9F), (0x80, 0xBF)]
    elif c == 0xF0:
        ranges = [(0x90, 0xBF), (0x80, 0xBF), (0x80, 0xBF)]
    elif 0xF1 <= c <= 0xF3:
        ranges = [(0x80, 0xBF)] * 3
    elif c == 0xF4:
        ranges = [(0x80, 0x8F), (0x80, 0xBF), (0x80, 0xBF)]
    else:
        return 0
    for k, (lo, hi) in enumerate(ranges, 1):
        if i + k >= len(b) or not lo <= b[i + k] <= hi:
            return 0
    return len(ranges) + 1


def strict_violation(text):
    """(kind, offset) of the first byte the strict invariant forbids, or None: ESC ENQ BEL SO
    SI FF VT; a UTF-8 C1 (C2 80-9F); C2 then NUL or C2 last; raw 80-9F outside a complete valid
    UTF-8 character."""
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in _FORBIDDEN_C0:
            return "strict-c0-%02x" % c, i
        if c == 0xC2 and (i + 1 == n or text[i + 1] == 0 or 0x80 <= text[i + 1] <= 0x9F):
            return "strict-c2", i
        if c >= 0x80:
            k = _utf8_length(text, i)
            if k == 0:
                if 0x80 <= c <= 0x9F:
                    return "strict-raw-c1", i
                i += 1
                continue
            i += k
            continue
        i += 1
    return None


def unexplained_changes(before, after):
    """None when after differs from before only by cleaned comment pieces (bytes removed, as
    many blanks put at the piece's end) and cleared attribute bits (a byte that lost only some
    of the bits 01 02 04); else a description of the first change nothing explains."""
    if len(before) != len(after):
        return "the size changed from %d to %d" % (len(before), len(after))
    diffs = [i for i in range(len(before)) if before[i] != after[i]] if before != after else []
    if not diffs:
        return None
    # Where cleaning a comment changed the records a reader from the end finds (an end record
    # standing in a comment, as a hostile archive may have it), the comment overlaps them and
    # they are no headers to protect.
    fixed = set()
    if zipmodel.layout(before) == zipmodel.layout(after):
        fixed = _headers_and_names(before)
    for i in diffs:
        if i in fixed:
            return "a header field or name changed at %d: %r -> %r" % (
                i, before[max(0, i - 4):i + 8], after[max(0, i - 4):i + 8])
    # ok(d): the changes from the diff at d on are explained. A change at d starts an
    # attribute byte or a piece of comment [d, b): at most 255 bytes, ending in a blank.
    memo = {}
    limit = len(after)

    def next_diff(a):
        lo, hi = 0, len(diffs)
        while lo < hi:
            mid = (lo + hi) // 2
            if diffs[mid] < a:
                lo = mid + 1
            else:
                hi = mid
        return diffs[lo] if lo < len(diffs) else None

    def ok(a):
        d = next_diff(a)
        if d is None:
            return True
        if d in memo:
            return memo[d]
        memo[d] = False
        good = _bits_cleared(before[d], after[d]) and ok(d + 1)
        for b in range(min(limit, d + 255), d, -1):
            if good:
                break
            if after[b - 1] == 0x20 and _cleaned_piece(before[d:b], after[d:b]) and ok(b):
                good = True
        memo[d] = good
        return good

    import sys
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 4 * len(diffs) + 100))
    if ok(0):
        return None
    bad = max(d for d, good in memo.items() if not good)
    return "bytes changed at %d: %r -> %r" % (bad, before[bad:bad + 12], after[bad:bad + 12])


def _headers_and_names(data):
    """The offsets of the fixed parts and names of the records a reader from the end finds in
    data (the last end record, its central headers and their local headers), less the
    central headers' external attributes, which cleaning may clear."""
    fixed = set()
    layout = zipmodel.layout(data)
    for kind, start, fixed_end, name_end in layout:
        part = set(range(start, name_end))
        if kind == "central":
            part -= set(range(start + 38, start + 42))
        fixed |= part
    return fixed


def _bits_cleared(old, new):
    return new & ~old == 0 and (old & ~new) & ~0x07 == 0


def _cleaned_piece(old, new):
    """new is old with some bytes removed and as many blanks put at its end, and some bytes of
    a removed sequence blanked where they stand: new without its trailing blanks is a
    subsequence of old in which a blank may stand for any byte."""
    kept = new.rstrip(b" ")
    i, n = 0, len(old)
    for c in kept:
        if c != 0x20:
            while i < n and old[i] != c:
                i += 1
        if i >= n:
            return False
        i += 1
    return True
