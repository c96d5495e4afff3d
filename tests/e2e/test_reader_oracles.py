"""End to end: real ZIP readers are the judges of what a run leaves behind.

Each archive of the table below, hostile or written by an ordinary tool, goes through
pelmorix /E. The report must be the one the table expects, and after every report other
than bad, none of Info-ZIP unzip -z, zipinfo -v, 7-Zip's 7zz l -slt, Python's zipfile and
libzip (tests/readers/libzip_comments.c) may show a comment that holds a live introducer
(ESC, any run of the controls terminals execute in between, then [) or that ends in an
unfinished one. zipinfo prints ESC as ^[, which counts as ESC here. For the hostile rows the
readers are first asked about the archive as it was, so that a reader that could not see the
attack cannot pass for a clean result.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile
import zlib
from pathlib import Path

from harness import (BANNER, Entry, ScratchTest, build_zip, central_header, end_record,
                     local_header, report, run, write_file)

ESC = b"\x1b"
REMAP = b'[0;68;"del *.*";13p'          # the reassignment, without its ESC
INTRODUCER_RUN = bytes(range(0x00, 0x18)) + b"\x19\x1c\x1d\x1e\x1f\x7f"
_RUN = b"[" + re.escape(INTRODUCER_RUN) + b"]"
LIVE = re.compile(b"\x1b" + _RUN + b"*\\[")
UNFINISHED = re.compile(b"\x1b" + _RUN + b"*\\Z")
LEVEL = {"none": 1, "valid": 2, "ansi": 3, "remap": 5, "bad": 6}
LIBZIP_HELPER = os.environ.get("PELMORIX_LIBZIP_COMMENTS", "")
# Archives the reader fuzzer (tests/readerfuzz) made and minimised.
REGRESSIONS = Path(__file__).resolve().parents[1] / "fuzz" / "seeds" / "regressions"


def harmful(text):
    """What makes a shown text harmful, or None."""
    m = LIVE.search(text)
    if m:
        return "live introducer %r at %d" % (text[m.start():m.end() + 8], m.start())
    if UNFINISHED.search(text):
        return "ends in an unfinished introducer %r" % text[-8:]
    return None


# --- the readers: each gives the texts it shows, or raises Unavailable ----------------

class Unavailable(Exception):
    pass


def _tool(args):
    if shutil.which(args[0]) is None:
        raise Unavailable("%s is not installed" % args[0])
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return p.stdout


def unzip_z(path):
    return [_tool(["unzip", "-z", str(path)])]


def zipinfo_v(path):
    return [_tool(["zipinfo", "-v", str(path)]).replace(b"^[", ESC)]


def sevenzip(path):
    return [_tool(["7zz", "l", "-slt", str(path)])]


def python_zipfile(path):
    try:
        with zipfile.ZipFile(path) as zf:
            return ([zf.comment] + [i.comment for i in zf.infolist()]
                    + [i.filename.encode("utf-8", "surrogateescape") for i in zf.infolist()]
                    + [i.orig_filename.encode("cp437", "replace") for i in zf.infolist()])
    except (zipfile.BadZipFile, OSError, ValueError, NotImplementedError):
        return []  # shows nothing


def python_zipfile_l(path):
    # The listing prints every name raw (zipfile.ZipFile.printdir).
    p = subprocess.run([sys.executable, "-m", "zipfile", "-l", str(path)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    return [p.stdout]


def libzip(path):
    if not LIBZIP_HELPER or not os.path.exists(LIBZIP_HELPER):
        raise Unavailable("the libzip helper was not built (libzip-dev and pkg-config missing)")
    out = subprocess.run([LIBZIP_HELPER, str(path)], stdout=subprocess.PIPE, timeout=60).stdout
    texts = []
    for line in out.decode("ascii").splitlines():
        tag, _, hexed = line.partition(" ")
        if tag == "open":
            return []
        texts.append(bytes.fromhex(hexed))
    return texts


READERS = [("unzip -z", unzip_z), ("zipinfo -v", zipinfo_v), ("7zz l -slt", sevenzip),
           ("zipfile", python_zipfile), ("python3 -m zipfile -l", python_zipfile_l),
           ("libzip", libzip)]


# --- the archives ----------------------------------------------------------------------

def sub(tag, data):
    return struct.pack("<HH", tag, len(data)) + data


def unicode_comment(standard, text):
    """Subfield 0x6375: version 1, the CRC-32 of the standard comment, the text."""
    return sub(0x6375, b"\x01" + struct.pack("<I", zlib.crc32(standard)) + text)


def smartzip(name):
    """Subfield 0x4D63: dZip, type and creator, the name's length at 32, the name at 33."""
    return sub(0x4D63, (b"dZipTEXTttxt" + b"\0" * 20 + bytes([len(name)]) + name).ljust(64, b"\0"))


def unicode_path(name, text):
    """Subfield 0x7075: version 1, the CRC-32 of the standard name, the name to use."""
    return sub(0x7075, b"\x01" + struct.pack("<I", zlib.crc32(name)) + text)


def old_digest(name):
    """The unkeyed digest the walk once paired headers by."""
    state = 0xCBF29CE484222325
    for at in range(0, len(name), 8):
        state = ((state ^ int.from_bytes(name[at:at + 8], "little")) * 0x9E3779B97F4A7C15) % 2**64
        state ^= state >> 29
    return state


def old_digest_collision():
    """A local name holding sequences whose last word is solved for so that it shares the
    harmless central name's digest: each step of the digest is one to one."""
    central = b"README.TXT.DOC!!"
    head = ESC + b"[2J" + ESC + b"[5m"
    state = ((0xCBF29CE484222325 ^ int.from_bytes(head, "little")) * 0x9E3779B97F4A7C15) % 2**64
    state ^= state >> 29
    target = old_digest(central)
    undone = target
    for _ in range(3):
        undone = target ^ (undone >> 29)
    last = state ^ (undone * pow(0x9E3779B97F4A7C15, -1, 2**64)) % 2**64
    local = head + last.to_bytes(8, "little")
    assert old_digest(local) == old_digest(central) and local != central
    z = build_zip([Entry(central, b"data")])
    data = bytearray(z.data)
    data[30:30 + len(local)] = local
    return bytes(data)


def one_entry(comment=b"", extra=b"", archive_comment=b""):
    return build_zip([Entry(b"README.TXT", b"read me\r\n", comment=comment, extra=extra)],
                     archive_comment=archive_comment).data


def split_introducer():
    return b"x" * 254 + ESC + REMAP + b" and some text"


def second_end_record():
    z = build_zip([Entry(b"A.TXT", b"a")])
    return z.data + end_record(1, z.eocd_offset - z.cd_offset, z.cd_offset, ESC + REMAP)


def directory_hidden_in_data():
    # The stored data of the second entry is a central directory of its own for the first
    # entry, with a reassignment as file comment; the end record points there.
    first = Entry(b"A.TXT", b"a")
    hidden = central_header(Entry(b"A.TXT", b"a", comment=ESC + REMAP), 0)
    second = Entry(b"B.TXT", hidden)
    z = build_zip([first, second])
    hidden_at = z.local_offsets[1] + 30 + len(second.name)
    return (z.data[:z.eocd_offset]
            + end_record(1, len(hidden), hidden_at))


def zip64_locator_before_end():
    locator = b"PK\x06\x07" + struct.pack("<IQI", 0, 0, 1)
    # The locator is the whole extra field of the last central header, so it stands exactly
    # 20 bytes in front of the end record.
    return build_zip([Entry(b"A.TXT", b"a", extra=locator)]).data


def fake_end_in_the_real_fixed_part():
    # The real end record's comment length is "PK" (19280 bytes), and its comment begins
    # with 05 06: an end record of an empty archive starts at its offset 20, whose comment is
    # a reassignment.
    z = build_zip([Entry(b"A.TXT", b"a")])
    fake_rest = struct.pack("<HHHHIIH", 0, 0, 0, 0, 0, 0, 19) + ESC + REMAP
    comment = b"\x05\x06" + fake_rest
    comment += b"." * (0x4B50 - len(comment))
    return z.data[:z.eocd_offset] + end_record(1, z.eocd_offset - z.cd_offset, z.cd_offset,
                                               comment)


def hidden_end_beside(breaks=None):
    # The stored data of the only entry is a copy of a central directory, whose file comment
    # is a reassignment, and an end record for it: libzip weighs that record against the
    # real one.
    name = b"A.TXT"
    data_at = 30 + len(name)
    copy = central_header(Entry(name, b"", comment=ESC + REMAP), 0)
    hidden = copy + end_record(1, len(copy), data_at)
    z = build_zip([Entry(name, hidden)])
    data = bytearray(z.data)
    if breaks == "counts":
        data[z.eocd_offset + 8:z.eocd_offset + 12] = struct.pack("<HH", 2, 2)
    elif breaks == "headers":  # the central header's CRC is not the local header's
        data[z.cd_offset + 16] ^= 0xFF
    return bytes(data)


def comment_past_the_end():
    z = build_zip([Entry(b"A.TXT", b"a")])
    return (z.data[:z.eocd_offset]
            + end_record(1, z.eocd_offset - z.cd_offset, z.cd_offset, comment_length=300)
            + b"ab" + ESC + b"[mcd")


def python_streamed(dirpath):
    # zipfile writes sizes after the data (bit 3) when the output cannot seek.
    class Unseekable:
        def __init__(self):
            self.data = bytearray()

        def write(self, b):
            self.data += b
            return len(b)

        def flush(self):
            pass

    out = Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("A.TXT", b"streamed " * 50)
    return bytes(out.data)


def python_written(dirpath):
    path = dirpath / "py.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("a.txt", b"alpha " * 100)
        info = zipfile.ZipInfo("b.txt")
        info.comment = b"see " + ESC + b"\r" + REMAP
        zf.writestr(info, b"beta")
        zf.comment = b"x" * 254 + ESC + REMAP + b" ok"
    return path.read_bytes()


def infozip(dirpath, *args, comment=None):
    if shutil.which("zip") is None:
        raise Unavailable("zip is not installed")
    for name, data in (("a.txt", b"alpha\r\n" * 200), ("b.bin", bytes(range(256)) * 8)):
        (dirpath / name).write_bytes(data)
    target = dirpath / "iz.zip"
    subprocess.run(["zip", "-q", *args, str(target), "a.txt", "b.bin"], cwd=str(dirpath),
                   input=comment, check=True, timeout=60)
    return target.read_bytes()


def infozip_nested(dirpath):
    inner = infozip(dirpath)
    (dirpath / "inner.zip").write_bytes(inner)
    (dirpath / "iz.zip").unlink()
    subprocess.run(["zip", "-q", "-0", "outer.zip", "inner.zip", "a.txt"], cwd=str(dirpath),
                   check=True, timeout=60)
    return (dirpath / "outer.zip").read_bytes()


def sevenzip_written(dirpath, *switches):
    if shutil.which("7zz") is None:
        raise Unavailable("7zz is not installed (Debian package 7zip)")
    for name, data in (("a.txt", b"alpha\r\n" * 200), ("b.bin", bytes(range(256)) * 8)):
        (dirpath / name).write_bytes(data)
    subprocess.run(["7zz", "a", "-tzip", *switches, "sz.zip", "a.txt", "b.bin"],
                   cwd=str(dirpath), stdout=subprocess.DEVNULL, check=True, timeout=60)
    return (dirpath / "sz.zip").read_bytes()


# (name, builder taking the scratch folder, expected outcome, hostile: some reader shows a
# live introducer in the archive as it was)
CASES = [
    ("introducer split by a chunk boundary, file comment",
     lambda d: one_entry(comment=split_introducer()), "remap", True),
    ("introducer split by a chunk boundary, archive comment",
     lambda d: one_entry(archive_comment=split_introducer()), "remap", True),
    ("ESC CR [ reassignment, file comment",
     lambda d: one_entry(comment=b"hi " + ESC + b"\r" + REMAP), "remap", True),
    ("ESC CR [ reassignment, archive comment",
     lambda d: one_entry(archive_comment=b"hi " + ESC + b"\r" + REMAP), "remap", True),
    ("NUL DEL BEL SO BS LF between ESC and [",
     lambda d: one_entry(comment=ESC + b"\x00\x7f\x07\x0e\x08\n" + REMAP,
                         archive_comment=ESC + b"\x07\n" + REMAP), "remap", True),
    ("an ESC and a run holding a NUL",
     lambda d: one_entry(comment=b"a" + ESC + b"\x00zz", archive_comment=b"b" + ESC + b"\r\x00"),
     "ansi", True),
    ("a lone ESC ends one comment, the next begins with [",
     lambda d: build_zip([Entry(b"A.TXT", b"a", comment=b"one" + ESC),
                          Entry(b"B.TXT", b"b", comment=b"[2Jtwo")],
                         archive_comment=b"[0;68;13p").data, "ansi", True),
    ("an apostrophe inside a double-quoted string, file comment",
     lambda d: one_entry(comment=b'hi ' + ESC + b'[0;68;"don\'t del";13p'), "remap", True),
    ("an apostrophe inside a double-quoted string, archive comment",
     lambda d: one_entry(archive_comment=b'hi ' + ESC + b'[0;68;"it\'s";13p'), "remap", True),
    ("SmartZip long name",
     lambda d: one_entry(extra=smartzip(ESC + b"[0;68;13p")), "remap", True),
    ("a colour sequence cut by a chunk boundary",
     lambda d: one_entry(archive_comment=b"q" * 251 + ESC + b"[1;33mqq"), "ansi", True),
    ("unicode comment field with a reassignment",
     lambda d: one_entry(comment=b"plain",
                         extra=unicode_comment(b"plain", b"u " + ESC + REMAP)), "remap", True),
    ("unicode comment field beside no standard comment",
     lambda d: one_entry(extra=unicode_comment(b"", ESC + b"[2J")), "ansi", False),
    ("a clean unicode comment field counts as a comment",
     lambda d: one_entry(extra=unicode_comment(b"", b"plain text")), "valid", False),
    ("QDOS subtype", lambda d: one_entry(extra=sub(0xFB4A, ESC + b"[2Jrest")), "ansi", True),
    ("ZipIt long name",
     lambda d: one_entry(extra=sub(0x2605, b"ZPIT" + bytes([len(ESC + REMAP)]) + ESC + REMAP
                                   + b"TEXTttxt")), "remap", True),
    ("VMS version information",
     lambda d: one_entry(extra=sub(0x4D49, b"VMSV" + b"\0" * 8 + ESC + b"[5m")), "ansi", True),
    ("a second end record with a reassignment", lambda d: second_end_record(), "bad", True),
    ("central directory hidden in stored data", lambda d: directory_hidden_in_data(), "bad", True),
    ("ZIP64 locator in front of the end record", lambda d: zip64_locator_before_end(), "bad",
     False),
    ("a fake end record in the real one's fixed part",
     lambda d: fake_end_in_the_real_fixed_part(), "bad", True),
    ("an end record hidden in stored data",
     lambda d: hidden_end_beside(), "bad", False),
    ("an end record hidden in stored data, the real one's counts wrong",
     lambda d: hidden_end_beside("counts"), "bad", True),
    ("an end record hidden in stored data, the real headers disagree",
     lambda d: hidden_end_beside("headers"), "bad", False),
    ("archive comment running past the end", lambda d: comment_past_the_end(), "bad", True),
    ("a central header of disk 1, a directory hidden behind its data",
     lambda d: first_central_header_of_disk_1(), "bad", True),
    ("found by the reader fuzzer: 7-Zip reads a joined archive and shows its file comment",
     lambda d: (REGRESSIONS / "reader_fuzz_7zip_reads_a_joined_archive.zip").read_bytes(), "bad",
     True),
    ("found by the reader fuzzer: 7-Zip reads an archive whose comment ends in an end signature",
     lambda d: (REGRESSIONS / "reader_fuzz_7zip_reads_past_an_end_signature.zip").read_bytes(),
     "bad", True),
    ("found by the reader fuzzer: 7-Zip reads another archive and shows its file comment",
     lambda d: (REGRESSIONS / "reader_fuzz_m_7zz_file_comment.zip").read_bytes(), "bad", True),
    ("found by the reader fuzzer: 7-Zip reads another archive and shows a local name",
     lambda d: (REGRESSIONS / "reader_fuzz_m_7zz_local_name.zip").read_bytes(), "bad", True),
    ("found by the reader fuzzer: 7-Zip reads another archive and shows its comment",
     lambda d: (REGRESSIONS / "reader_fuzz_m_7zz_other_archive_comment.zip").read_bytes(), "bad",
     True),
    ("found by the reader fuzzer: a CP437 name zipfile decodes into a sequence",
     lambda d: (REGRESSIONS / "reader_fuzz_names_zipfile_decoded.zip").read_bytes(), "bad", True),
    ("found by the reader fuzzer: a Unicode Path text 7-Zip shows as the name",
     lambda d: (REGRESSIONS / "reader_fuzz_unicode_path_7zz.zip").read_bytes(), "bad", True),
    ("zipfile streamed, sizes behind the data", python_streamed, "bad", False),
    ("zipfile with hostile comments", python_written, "remap", True),
    ("Info-ZIP zip, deflate", lambda d: infozip(d), "none", False),
    ("Info-ZIP zip with an ESC CR reassignment as archive comment",
     lambda d: infozip(d, "-z", comment=b"Uploaded " + ESC + b"\r" + REMAP + b"\n."), "remap",
     True),
    ("Info-ZIP zip, a nested stored archive", infozip_nested, "none", False),
    ("7-Zip deflate", lambda d: sevenzip_written(d, "-mm=Deflate"), "none", False),
    ("7-Zip BZip2", lambda d: sevenzip_written(d, "-mm=BZip2"), "none", False),
    ("7-Zip AES", lambda d: sevenzip_written(d, "-mem=AES256", "-psecret"), "none", False),
    ("7-Zip stored", lambda d: sevenzip_written(d, "-mx0"), "none", False),
]


# --- rows read from the end (/M): what 7-Zip and Info-ZIP can be sent to ----------------

def end_record_of_disk(disk, count, cd_size, cd_offset, comment=b""):
    """An end record that says it stands on `disk`, the directory there too."""
    return struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, count, count, cd_size, cd_offset,
                       len(comment)) + comment


def hidden_directory(entry, local_offset):
    """A central header for `entry` with a reassignment as its comment, and an end record
    of disk 1 for it: readers that look from the end never take it, 7-Zip's walk of the
    local headers does."""
    hidden = Entry(entry.name, entry.data, comment=ESC + REMAP)
    header = central_header(hidden, local_offset)
    return header + end_record_of_disk(1, 1, len(header), local_offset, ESC + REMAP)


def set_central_disk(data, central_offset, disk):
    out = bytearray(data)
    struct.pack_into("<H", out, central_offset + 34, disk)
    return bytes(out)


def whole_archive_in_front():
    hostile = build_zip([Entry(b"H.TXT", b"h", comment=ESC + REMAP)],
                        archive_comment=ESC + REMAP).data
    return build_zip([Entry(b"A.TXT", b"a")], prefix=hostile).data


def undescribed_local_header_at_0():
    x = Entry(b"X.TXT", b"x")
    front = local_header(x) + x.data
    front += hidden_directory(x, 0)
    return build_zip([Entry(b"A.TXT", b"a")], prefix=front).data


def first_central_header_of_disk_1(descriptor=False):
    # The hidden directory stands in the gap behind the first entry's data; the first
    # central header says disk 1, so 7-Zip does not pair it with the local header at 0.
    flags = 0x08 if descriptor else 0
    a, b = Entry(b"A.TXT", b"a", flags=flags), Entry(b"B.TXT", b"b")
    out = bytearray(local_header(a) + a.data)
    if descriptor:
        out += struct.pack("<III", zlib.crc32(a.data), len(a.data), len(a.data))
    out += hidden_directory(a, 0)
    b_at = len(out)
    out += local_header(b) + b.data
    cd_at = len(out)
    out += central_header(a, 0) + central_header(b, b_at)
    out += end_record(2, len(out) - cd_at, cd_at)
    return set_central_disk(bytes(out), cd_at, 1)


def local_zip64_sizes(local_size):
    # Local sizes escaped, the values in the local ZIP64 extra field; 7-Zip compares those.
    data = b"data\r\n"
    extra = struct.pack("<HHQQ", 1, 16, local_size, local_size)
    e = Entry(b"A.TXT", data, comment=b"entry " + ESC + REMAP)
    z = build_zip([Entry(b"A.TXT", data, comment=e.comment, extra=extra)])
    out = bytearray(z.data)
    struct.pack_into("<II", out, z.local_offsets[0] + 18, 0xFFFFFFFF, 0xFFFFFFFF)
    return bytes(out)


def empty_end_record_in_front():
    # 7-Zip takes an empty archive's end record at offset 0 as an archive of its own.
    front = end_record(0, 0, 0, ESC + REMAP)
    big = Entry(b"BIG.TXT", bytes(range(256)) * 280)
    return build_zip([big], prefix=front).data


def zip64_with_locator_disks(total, hidden=False):
    """A ZIP64 archive whose locator counts `total` disks. Info-ZIP ignores a locator whose
    count is not the end record's disk plus one and then reads the escaped 32-bit fields;
    with `hidden`, a central header with a reassignment stands where that leads it."""
    entries = [Entry(b"A.TXT", b"a", comment=b"plain")]
    z = build_zip(entries)
    cd = z.data[z.cd_offset:z.eocd_offset]
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 1, 1, len(cd),
                         z.cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, z.eocd_offset, total)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(cd), 0xFFFFFFFF, 0)
    return z.data[:z.eocd_offset] + record + locator + end


M_CASES = [
    ("/M: a whole archive in front", lambda d: whole_archive_in_front(), "bad", True),
    ("/M: an undescribed local header at offset 0, a hidden directory behind it",
     lambda d: undescribed_local_header_at_0(), "bad", True),
    ("/M: the first central header says disk 1, a directory hidden behind its data",
     lambda d: first_central_header_of_disk_1(), "bad", True),
    ("/M: disk 1 with a data descriptor, a directory hidden behind it",
     lambda d: first_central_header_of_disk_1(descriptor=True), "bad", False),
    ("/M: local ZIP64 sizes that disagree", lambda d: local_zip64_sizes(7), "bad", False),
    ("/M: local ZIP64 sizes that agree", lambda d: local_zip64_sizes(6), "remap", False),
    ("/M: an empty end record at offset 0 in front of a 70 KB archive",
     lambda d: empty_end_record_in_front(), "bad", True),
    ("/M: a ZIP64 locator counting 0 disks", lambda d: zip64_with_locator_disks(0), "bad",
     False),
    ("/M: a ZIP64 locator counting 2 disks", lambda d: zip64_with_locator_disks(2), "bad",
     False),
    ("/M: a ZIP64 locator counting 1 disk", lambda d: zip64_with_locator_disks(1), "valid",
     False),
    ("/M: zipfile streamed, sizes behind the data", python_streamed, "none", False),
    ("/M: Info-ZIP zip, deflate", lambda d: infozip(d), "none", False),
    ("/M: 7-Zip deflate", lambda d: sevenzip_written(d, "-mm=Deflate"), "none", False),
]


# Names readers print raw: each bad, under either walk, once the comments are clean.
NAME_CASES = [
    ("a name that is a whole reassignment",
     lambda d: build_zip([Entry(ESC + REMAP, b"a")]).data, True),
    ("a folder holding ESC [2J",
     lambda d: build_zip([Entry(b"DIR" + ESC + b"[2J/A.TXT", b"a")]).data, True),
    ("a Unicode Path text holding a reassignment",
     lambda d: one_entry(extra=unicode_path(b"README.TXT", b"u" + ESC + REMAP)), True),
    ("a local name sharing the old digest of a harmless central name",
     lambda d: old_digest_collision(), True),
]


class ReaderOracles(ScratchTest):
    def shown(self, path):
        """{reader: [harm found]} for the readers available; unavailable ones are None."""
        found = {}
        for name, reader in READERS:
            try:
                texts = reader(path)
            except Unavailable:
                found[name] = None
                continue
            found[name] = [h for h in map(harmful, texts) if h]
        return found

    def test_no_reader_shows_a_live_introducer_after_a_report_other_than_bad(self):
        self.check_cases(CASES, [])

    def test_the_same_read_from_the_end(self):
        self.check_cases(M_CASES, ["/M"])

    def check_cases(self, cases, switches):
        for number, (name, build, outcome, hostile) in enumerate(cases):
            with self.subTest(name):
                folder = self.dir / ("case%d" % number)
                folder.mkdir()
                try:
                    data = build(folder)
                except Unavailable as e:
                    self.skipTest(str(e))
                path = write_file(folder / "A.ZIP", data)
                if hostile:
                    before = self.shown(path)
                    if not any(before.values()) and None in before.values():
                        self.skipTest("only a reader that is not available here shows this "
                                      "attack: %r" % before)
                    self.assertTrue(any(before.values()),
                                    "no reader shows the attack, so none can judge its removal: %r"
                                    % before)
                r = run(["/E"] + switches + ["A.ZIP"], folder)
                count = 0 if outcome == "bad" else len(zipfile.ZipFile(path).infolist())
                self.assertEqual(r.stdout, BANNER + report("A.ZIP", count, outcome))
                self.assertEqual(r.code, LEVEL[outcome])
                if outcome == "bad":
                    continue
                for reader, harms in self.shown(path).items():
                    with self.subTest(name, reader=reader):
                        if harms is None:
                            self.skipTest("%s is not available" % reader)
                        self.assertEqual(harms, [], "%s shows it after the run" % reader)

    def test_names_holding_esc_make_the_archive_bad(self):
        for name, build, hostile in NAME_CASES:
            for switches in ([], ["/M"]):
                with self.subTest(name, switches=switches):
                    folder = self.dir / ("name%d%s" % ([c[0] for c in NAME_CASES].index(name),
                                                       "m" if switches else ""))
                    folder.mkdir()
                    path = write_file(folder / "A.ZIP", build(folder))
                    if hostile:
                        before = self.shown(path)
                        if not any(before.values()) and None in before.values():
                            self.skipTest("only a reader that is not available here shows "
                                          "this attack: %r" % before)
                        self.assertTrue(any(before.values()), "no reader shows the attack: %r"
                                        % before)
                    r = run(["/E"] + switches + ["A.ZIP"], folder)
                    self.assertEqual(r.stdout, BANNER + report("A.ZIP", 0, "bad"))
                    self.assertEqual(r.code, LEVEL["bad"])

    def test_the_readers_can_be_asked(self):
        # Every reader must be there where the test script installed them; a missing one is
        # reported here as a skip rather than passing unseen.
        for name, reader in READERS:
            with self.subTest(reader=name):
                path = write_file(self.dir / "R.ZIP", one_entry(comment=b"c", archive_comment=b"a"))
                try:
                    texts = reader(path)
                except Unavailable as e:
                    self.skipTest(str(e))
                self.assertTrue(any(b"a" in t for t in texts), "%s shows no comment: %r"
                                % (name, texts))


if __name__ == "__main__":
    unittest.main()
