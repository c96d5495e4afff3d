"""End to end: /M, the walk that reads an archive from its end as ZIP readers do.

Archives from today's writers, made at test time (Info-ZIP zip, 7-Zip, bsdtar, Python's
zipfile, unzipsfx, jar), each with a keyboard reassignment in its archive comment and, where
the writer can write one, in a file comment: without /M the forward walk calls them bad and
leaves them alone; with /M the reassignments are removed, nothing else moves, and unzip -t
still passes. Then hostile archives aimed at /M: each is either bad with no byte changed, or
cleaned so that no reader shows a live escape sequence."""

import io
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

import harness
import test_reader_oracles as oracles
from harness import (BANNER, Entry, Scratch, ScratchTest, assert_times_kept, build_zip,
                     central_header, end_record, plain_entries, read_keeping_times, report, run,
                     stat_times, write_file)

REMAP = b'\x1b[0;68;"dir";13p'          # a keyboard reassignment, 16 bytes
ARCHIVE_COMMENT = b"Welcome " + REMAP + b"to the BBS"
FILE_COMMENT = b"file " + REMAP + b"ok"
PACKAGE = {"zip": "zip", "unzip": "unzip", "zipinfo": "unzip", "unzipsfx": "unzip",
           "7zz": "7zip", "bsdtar": "libarchive-tools", "jar": "a JDK (default-jdk-headless)"}

LOREM = b"".join(b"Line %04d of a text that compresses well.\n" % i for i in range(200))
BINARY = bytes((i * 7919 + (i >> 3)) & 0xFF for i in range(3000))

def cleaned(comment):
    """A comment of one chunk with every keyboard reassignment of REMAP removed."""
    return comment.replace(REMAP, b"") + b" " * (len(REMAP) * comment.count(REMAP))


# --- the archive as a reader finds it from its end ---------------------------------------

def directory(data):
    """(comment offset, comment length) of every file comment, the attribute fields and the
    zipfile comment, found from the last end record as readers find them."""
    end = data.rfind(b"PK\x05\x06", max(0, len(data) - 65557))
    assert end >= 0, "no end record"
    count, size, offset, clen = struct.unpack_from("<HIIH", data, end + 10)
    cd_end = end
    if end >= 20 and data[end - 20:end - 16] == b"PK\x06\x07":
        z = end - 20 - 56
        assert data[z:z + 4] == b"PK\x06\x06"
        count, _, size, offset = struct.unpack_from("<QQQQ", data, z + 24)
        cd_end = z
    pos = cd_end - size
    ranges, attributes = [], []
    for _ in range(count):
        assert data[pos:pos + 4] == b"PK\x01\x02", "no central header at %d" % pos
        n, x, c = struct.unpack_from("<HHH", data, pos + 28)
        attributes.append(pos + 38)
        ranges.append((pos + 46 + n + x, c))
        pos += 46 + n + x + c
    return ranges, attributes, (end + 22, clen)


def assert_only_changed(test, before, after, allowed):
    """Like assert_unchanged_except, by slices, for archives of many megabytes."""
    test.assertEqual(len(before), len(after), "the archive's size changed")
    expected = bytearray(before)
    for offset, length in allowed:
        expected[offset:offset + length] = after[offset:offset + length]
    if bytes(expected) != after:
        first = next(i for i in range(len(after)) if expected[i] != after[i])
        test.fail("bytes changed outside the comments, first at %d" % first)


def add_archive_comment(data, comment):
    """The archive with `comment` as its zipfile comment, for writers that cannot set one:
    the end record's comment length is set and the comment appended."""
    end = data.rfind(b"PK\x05\x06")
    assert end == len(data) - 22, "the writer left a comment or bytes behind its end record"
    return data[:end + 20] + struct.pack("<H", len(comment)) + comment


# --- what readers show ------------------------------------------------------------------

def tool(args, cwd, stdin=None, check=True):
    p = subprocess.run(args, cwd=str(cwd), input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    if check and p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(map(str, args)), p.returncode,
                                                      p.stdout.decode("latin-1")[-3000:]))
    return p.stdout


def unzip_t_passes(path):
    p = subprocess.run(["unzip", "-t", str(path)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    return p.returncode in (0, 1) and b"No errors detected" in p.stdout


class ReaderWalkTest(ScratchTest):
    def need(self, *tools):
        for t in tools:
            if shutil.which(t) is None:
                self.skipTest("%s is not installed (Debian package %s)" % (t, PACKAGE.get(t, t)))

    def setUp(self):
        super().setUp()
        self.need("unzip", "zipinfo")

    def assertNoLiveSequence(self, path, entry_listings=True):
        """No reader shows a live or unfinished introducer in any comment of the archive.
        Without entry_listings, zipinfo -v and 7zz are not asked (for very many entries)."""
        missing = []
        for reader, show in oracles.READERS:
            if not entry_listings and reader in ("zipinfo -v", "7zz l -slt"):
                continue
            try:
                texts = show(path)
            except oracles.Unavailable as e:
                missing.append(str(e))
                continue
            harms = [h for h in map(oracles.harmful, texts) if h]
            self.assertEqual(harms, [], "%s shows it in %s" % (reader, path.name))
        if missing:
            self.skipTest("readers not available: " + "; ".join(missing))


# --- archives from today's writers ------------------------------------------------------

class Writers(ReaderWalkTest):
    def sources(self):
        src = self.dir / "src"
        src.mkdir(exist_ok=True)
        (src / "a.txt").write_bytes(LOREM)
        (src / "b.bin").write_bytes(BINARY)
        return src

    def comments_on_stdin(self, entries):
        """What zip -c -z reads: one line per entry, then the zipfile comment."""
        return b"".join(FILE_COMMENT + b"\n" for _ in range(entries)) + ARCHIVE_COMMENT + b"\n"

    def check_writer(self, name, data, entries, file_comments):
        """The archive `data` written as `name`: bad and unchanged without /M; with /M its
        reassignments removed and nothing else changed, still sound for unzip -t."""
        path = write_file(self.dir / name, data)
        self.assertTrue(unzip_t_passes(path), "unzip -t fails on the writer's archive")
        with zipfile.ZipFile(path) as zf:
            listing = [(i.filename, i.CRC, i.compress_size, i.file_size) for i in zf.infolist()]
            self.assertEqual(len(listing), entries)
            self.assertEqual(zf.comment, ARCHIVE_COMMENT)
            self.assertEqual(sum(i.comment == FILE_COMMENT for i in zf.infolist()),
                             entries if file_comments else 0)
        write_file(path, data)   # old times again, after the readers looked

        with self.subTest(walk="forward"):
            r = run(["/E", name], self.dir)
            self.assertEqual(r.stdout, BANNER + report(name, 0, "bad"))
            self.assertEqual(r.code, 6)
            assert_times_kept(self, path)
            self.assertEqual(read_keeping_times(path), data)

        with self.subTest(walk="from the end"):
            r = run(["/E", "/M", name], self.dir)
            self.assertEqual(r.stdout, BANNER + report(name, entries, "remap"))
            self.assertEqual(r.code, 5)
            assert_times_kept(self, path)
            after = read_keeping_times(path)
            ranges, _, archive_comment = directory(data)
            assert_only_changed(self, data, after, ranges + [archive_comment])
            self.assertTrue(unzip_t_passes(path), "unzip -t fails after the clean")
            with zipfile.ZipFile(path) as zf:
                self.assertEqual(
                    [(i.filename, i.CRC, i.compress_size, i.file_size) for i in zf.infolist()],
                    listing)
                self.assertEqual(zf.comment, cleaned(ARCHIVE_COMMENT))
                if file_comments:
                    self.assertEqual({i.comment for i in zf.infolist()}, {cleaned(FILE_COMMENT)})
            self.assertNoLiveSequence(path, entry_listings=entries < 1000)

        with self.subTest(walk="from the end, /M given in PXPARM"):
            write_file(path, data)
            r = run(["/E", name], self.dir, pxparm="/M")
            self.assertEqual(r.stdout, BANNER + report(name, entries, "remap"))
            self.assertEqual(r.code, 5)
            self.assertEqual(read_keeping_times(path), after)

        with self.subTest(walk="from the end, again"):
            r = run(["/E", "/M", name], self.dir)
            self.assertEqual(r.stdout, BANNER + report(name, entries, "valid"))
            self.assertEqual(r.code, 2)
            self.assertEqual(read_keeping_times(path), after)

    def test_info_zip(self):
        self.need("zip")
        src = self.sources()
        comments = self.comments_on_stdin(2)
        for label, options, via_pipe in [("fd", ["-fd"], False), ("pipe", [], True),
                                        ("fz", ["-fz"], False)]:
            with self.subTest(zip=label):
                name = "IZ%s.ZIP" % label.upper()
                if via_pipe:
                    # zip writing to a pipe cannot seek back: sizes follow the data.
                    data = tool(["zip", "-q", "-c", "-z", "-", "a.txt", "b.bin"], src, comments)
                else:
                    tool(["zip", "-q", "-c", "-z"] + options + ["../" + name, "a.txt", "b.bin"],
                         src, comments)
                    data = (self.dir / name).read_bytes()
                self.check_writer(name, data, 2, True)

    def test_7zz_to_standard_output(self):
        self.need("7zz")
        src = self.sources()
        data = tool(["7zz", "a", "-tzip", "-so", "unused.zip", "a.txt", "b.bin"], src)
        self.check_writer("SZSO.ZIP", add_archive_comment(data, ARCHIVE_COMMENT), 2, False)

    def test_bsdtar(self):
        self.need("bsdtar")
        src = self.sources()
        tool(["bsdtar", "--format", "zip", "-cf", "../BSD.ZIP", "a.txt", "b.bin"], src)
        data = (self.dir / "BSD.ZIP").read_bytes()
        self.check_writer("BSD.ZIP", add_archive_comment(data, ARCHIVE_COMMENT), 2, False)

    def test_jar(self):
        self.need("jar")
        src = self.sources()
        tool(["jar", "cf", "../J.ZIP", "a.txt", "b.bin"], src)
        data = (self.dir / "J.ZIP").read_bytes()
        # jar adds its manifest and the folder it stands in.
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            entries = len(zf.infolist())
        self.check_writer("J.ZIP", add_archive_comment(data, ARCHIVE_COMMENT), entries, False)

    def python_zip(self, out, entries, force_zip64=False):
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
            for i, (name, payload) in enumerate(entries):
                info = zipfile.ZipInfo(name, (2001, 2, 3, 4, 5, 6))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.comment = FILE_COMMENT
                with zf.open(info, "w", force_zip64=force_zip64) as f:
                    f.write(payload)
            zf.comment = ARCHIVE_COMMENT

    def test_python_zipfile(self):
        class Pipe(io.RawIOBase):
            """A stream that cannot seek or tell, like a pipe."""
            def __init__(self):
                self.data = bytearray()

            def writable(self):
                return True

            def write(self, b):
                self.data += b
                return len(b)

        payloads = [("a.txt", LOREM), ("b.bin", BINARY)]
        pipe = Pipe()
        self.python_zip(pipe, payloads)
        with self.subTest(zipfile="to a pipe"):
            self.assertEqual(struct.unpack_from("<H", pipe.data, 6)[0] & 8, 8,
                             "zipfile no longer writes data descriptors to a pipe")
            self.check_writer("PYPIPE.ZIP", bytes(pipe.data), 2, True)
        with self.subTest(zipfile="force_zip64"):
            buf = io.BytesIO()
            self.python_zip(buf, payloads, force_zip64=True)
            self.check_writer("PY64.ZIP", buf.getvalue(), 2, True)

    def test_more_than_65535_entries(self):
        count = 65_600
        with self.subTest(writer="zipfile"):
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w") as zf:
                for i in range(count):
                    zf.writestr(zipfile.ZipInfo("f%05d" % i, (2001, 2, 3, 4, 5, 6)), b"")
                zf.comment = ARCHIVE_COMMENT
            self.check_writer("PYMANY.ZIP", buf.getvalue(), count, False)
        if shutil.which("zip") is None and shutil.which("7zz") is None:
            self.skipTest("neither zip nor 7zz is installed (Debian packages zip, 7zip)")
        tree = self.dir / "many"
        tree.mkdir()
        for i in range(count):
            (tree / ("f%05d" % i)).touch()
        if shutil.which("zip"):
            with self.subTest(writer="zip"):
                tool(["zip", "-q", "-r", "-D", "../ZMANY.ZIP", "."], tree)
                (self.dir / "ZMANY.ZIP").write_bytes(
                    add_archive_comment((self.dir / "ZMANY.ZIP").read_bytes(), ARCHIVE_COMMENT))
                self.check_writer("ZMANY.ZIP", (self.dir / "ZMANY.ZIP").read_bytes(), count, False)
        if shutil.which("7zz"):
            with self.subTest(writer="7zz"):
                data = tool(["7zz", "a", "-tzip", "-so", "unused.zip", "f*"], tree)
                self.check_writer("SZMANY.ZIP", add_archive_comment(data, ARCHIVE_COMMENT), count,
                                  False)

    def test_self_extractor(self):
        self.need("zip", "unzipsfx")
        src = self.sources()
        tool(["zip", "-q", "-c", "-z", "../PLAIN.ZIP", "a.txt", "b.bin"], src,
             self.comments_on_stdin(2))
        with open(shutil.which("unzipsfx"), "rb") as f:
            program = f.read()
        sfx = program + (self.dir / "PLAIN.ZIP").read_bytes()
        with self.subTest(offsets="as zip wrote them"):
            self.check_writer("SFX.ZIP", sfx, 2, True)
        with self.subTest(offsets="adjusted by zip -A"):
            write_file(self.dir / "SFXA.ZIP", sfx)
            tool(["zip", "-q", "-A", "SFXA.ZIP"], self.dir)
            self.check_writer("SFXA.ZIP", (self.dir / "SFXA.ZIP").read_bytes(), 2, True)


# --- hostile archives -------------------------------------------------------------------

def zip64_records(count, cd_size, cd_offset, zip64_end_offset):
    """A ZIP64 end record and its locator."""
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size,
                         cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, zip64_end_offset, 1)
    return record, locator


def zip64_archive(entries, comment=b""):
    """An archive with ZIP64 end records, its 32-bit end record fields escaped."""
    z = build_zip(entries)
    cd = z.data[z.cd_offset:z.eocd_offset]
    record, locator = zip64_records(len(entries), len(cd), z.cd_offset, z.eocd_offset)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                      len(comment)) + comment
    return z.data[:z.eocd_offset] + record + locator + end


def commented(name, data=b"data\r\n"):
    return Entry(name, data, comment=b"entry " + REMAP)


class Hostile(ReaderWalkTest):
    def check(self, name, data, verdict):
        """`verdict` is "bad" (nothing may change) or the report outcome expected."""
        path = write_file(self.dir / name, data)
        tested_before = unzip_t_passes(path)
        write_file(path, data)   # old times again, after unzip looked
        r = run(["/E", "/M", name], self.dir)
        assert_times_kept(self, path)
        after = read_keeping_times(path)
        if verdict == "bad":
            self.assertEqual(r.stdout, BANNER + report(name, 0, "bad"))
            self.assertEqual(after, data, "a bad archive was changed")
        else:
            self.assertNotIn(b"Not a ZIP file", r.stdout)
            self.assertIn(report(name, 0, verdict).split(b"in ZIP")[1], r.stdout)
            if tested_before:
                self.assertTrue(unzip_t_passes(path), "unzip -t fails after the clean")
            self.assertNoLiveSequence(path)
        return after

    def test_hostile_archives(self):
        clean = build_zip([Entry(b"A.TXT", b"hello\r\n")])
        remapped = build_zip([commented(b"A.TXT")], archive_comment=REMAP)
        empty_end = end_record(0, 0, 0)
        cases = []
        # A second end record behind the first, of an empty archive: readers that take
        # the last one see nothing; libzip weighs both and takes the real one.
        cases.append(("second end record behind the first", remapped.data + empty_end, "bad"))
        cases.append(("second end record with a remap behind the first",
                      clean.data + end_record(0, 0, 0, REMAP), "bad"))
        inner = build_zip([commented(b"A.TXT")], archive_comment=b"x" * 22)
        data = bytearray(inner.data)
        data[inner.archive_comment_offset:inner.archive_comment_offset + 22] = empty_end
        cases.append(("end record inside the comment", bytes(data), "bad"))

        z64 = zip64_archive([commented(b"A.TXT"), commented(b"B.TXT")], REMAP)
        end = z64.rfind(b"PK\x05\x06")
        cases.append(("ZIP64 archive", z64, "remap"))
        moved = bytearray(z64)
        struct.pack_into("<Q", moved, end - 20 + 8, struct.unpack_from("<Q", z64, end - 12)[0] - 8)
        cases.append(("locator pointing elsewhere", bytes(moved), "bad"))
        # A second ZIP64 end record the locator points at, naming a directory hidden in
        # an entry's data; the real one stands before the locator.
        hidden_cd = central_header(Entry(b"H.TXT", comment=REMAP * 3), 0)
        fake_record, _ = zip64_records(1, len(hidden_cd), 30 + 5, 0)
        carrier = Entry(b"C.TXT", hidden_cd + fake_record)
        z = zip64_archive([carrier])
        end = z.rfind(b"PK\x05\x06")
        fake_at = 30 + 5 + len(hidden_cd)
        disagree = bytearray(z)
        struct.pack_into("<Q", disagree, end - 20 + 8, fake_at)
        cases.append(("ZIP64 end record that disagrees with the locator", bytes(disagree), "bad"))
        wrong_count = bytearray(z64)
        struct.pack_into("<QQ", wrong_count, z64.rfind(b"PK\x06\x06") + 24, 1, 1)
        cases.append(("ZIP64 count that disagrees with the end record", bytes(wrong_count), "bad"))

        negative = bytearray(remapped.data)
        struct.pack_into("<I", negative, remapped.eocd_offset + 16, remapped.cd_offset + 1)
        cases.append(("negative prefix", bytes(negative), "bad"))
        past = bytearray(remapped.data)
        struct.pack_into("<H", past, remapped.central_offsets[-1] + 32, len(b"entry " + REMAP) + 1)
        cases.append(("last central header running past the end record", bytes(past), "bad"))

        near = bytearray(remapped.data)
        struct.pack_into("<I", near, remapped.eocd_offset + 16, 0xFFFFFFF0)
        cases.append(("directory offset near 2^32", bytes(near), "bad"))
        near = bytearray(remapped.data)
        struct.pack_into("<I", near, remapped.central_offsets[0] + 42, 0xFFFFFFF0)
        cases.append(("local header offset near 2^32", bytes(near), "bad"))
        for field, value in (("size", 2**64 - 1), ("offset", 2**64 - 16), ("offset", 2**32)):
            big = bytearray(z64)
            at = z64.rfind(b"PK\x06\x06") + (40 if field == "size" else 48)
            struct.pack_into("<Q", big, at, value)
            cases.append(("ZIP64 directory %s %#x" % (field, value), bytes(big), "bad"))
        # The local offset through a ZIP64 extra field near 2^64.
        far = Entry(b"A.TXT", b"data", comment=b"entry " + REMAP,
                    extra=struct.pack("<HHQ", 1, 8, 2**64 - 30))
        z = build_zip([far])
        patched = bytearray(z.data)
        struct.pack_into("<I", patched, z.central_offsets[0] + 42, 0xFFFFFFFF)
        cases.append(("local offset near 2^64 in a ZIP64 extra field", bytes(patched), "bad"))

        # Clean ones: a program in front, an archive stored inside the archive.
        cases.append(("a program in front",
                      build_zip([commented(b"A.TXT")], REMAP, prefix=b"MZ" + b"\0" * 500).data,
                      "remap"))
        nested = build_zip([commented(b"IN.TXT")], archive_comment=REMAP).data
        cases.append(("an archive stored inside",
                      build_zip([Entry(b"IN.ZIP", nested)], archive_comment=REMAP).data, "remap"))
        for name, data, verdict in cases:
            with self.subTest(name):
                self.check("H.ZIP", data, verdict)

    def sparse_or_skip(self, size):
        """Skips visibly where this filesystem cannot hold a sparse file of `size` bytes."""
        probe = self.dir / "SPARSE.PROBE"
        try:
            with open(probe, "wb") as f:
                f.truncate(size)
            used = os.stat(probe).st_blocks * 512
        except OSError as e:
            self.skipTest("no sparse file of %d bytes here: %s" % (size, e))
        finally:
            if probe.exists():
                probe.unlink()
        if used > 1 << 20:
            self.skipTest("this filesystem keeps no sparse files")

    def test_archive_behind_a_hole_of_4_gib_or_more(self):
        # A clean archive, a hole, then an archive with a reassignment: readers take the last
        # one. Whatever the hole's size, both walks must call the file bad, as the forward
        # walk reads no file of 4 GiB or more and the reader walk finds the first archive in
        # front of the one it reads.
        self.sparse_or_skip(6 * 2**30)
        first = build_zip([Entry(b"A.TXT", b"hello\r\n")]).data
        last = build_zip([commented(b"B.TXT")], archive_comment=REMAP).data
        for hole in (2**20, 2**32 + 1000, 6 * 2**30):
            for switches in ([], ["/M"]):
                with self.subTest(hole=hole, switches=switches):
                    path = self.dir / "BIG.ZIP"
                    with open(path, "wb") as f:
                        f.write(first)
                        f.seek(len(first) + hole)
                        f.write(last)
                    os.utime(path, ns=(10**18, 10**18))
                    r = run(["/E"] + switches + ["BIG.ZIP"], self.dir)
                    self.assertEqual(r.stdout, BANNER + report("BIG.ZIP", 0, "bad"))
                    self.assertEqual(r.code, 6)
                    self.assertEqual(os.stat(path).st_mtime_ns, 10**18)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(len(first)), first)
                        f.seek(len(first) + hole)
                        self.assertEqual(f.read(), last)
                    path.unlink()

    def test_zip64_archive_of_5_gib_is_read(self):
        # Python's zipfile writes a ZIP64 archive with a 5 GiB entry; its blocks of zeros
        # become a hole, so the file is sparse but byte for byte what zipfile wrote.
        self.need("unzip")
        self.sparse_or_skip(6 * 2**30)
        path = self.dir / "HUGE.ZIP"

        class Sparse(io.RawIOBase):
            def __init__(self, f):
                self.f = f

            def writable(self):
                return True

            def seekable(self):
                return True

            def write(self, b):
                b = bytes(b)
                if b.count(0) == len(b) and len(b) >= 4096:
                    self.f.seek(len(b), 1)
                else:
                    self.f.write(b)
                return len(b)

            def seek(self, offset, whence=0):
                return self.f.seek(offset, whence)

            def tell(self):
                return self.f.tell()

            def flush(self):
                self.f.flush()

        zeros = bytes(1 << 22)
        with open(path, "wb") as raw:
            with zipfile.ZipFile(Sparse(raw), "w", zipfile.ZIP_STORED) as z:
                with z.open(zipfile.ZipInfo("BIG.BIN", (2020, 1, 1, 0, 0, 0)), "w",
                            force_zip64=True) as member:
                    for _ in range(5 * 2**30 // len(zeros)):
                        member.write(zeros)
                info = zipfile.ZipInfo("LAST.TXT", (2020, 1, 1, 0, 0, 0))
                info.comment = b"last " + REMAP
                z.writestr(info, b"behind 5 GiB\r\n")
                z.comment = b"archive " + REMAP
            raw.truncate(raw.tell())
        self.assertGreater(os.stat(path).st_size, 5 * 2**30)
        r = run(["/E", "/M", "HUGE.ZIP"], self.dir, timeout=120)
        self.assertEqual(r.stdout, BANNER + report("HUGE.ZIP", 2, "remap"))
        self.assertEqual(r.code, 5)
        self.assertTrue(unzip_t_passes(path), "unzip -t fails after the clean")
        with zipfile.ZipFile(path) as z:
            self.assertNotIn(b"\x1b", z.comment)
            self.assertNotIn(b"\x1b", z.getinfo("LAST.TXT").comment)
        # The forward walk reads no file of 4 GiB or more.
        r = run(["/E", "HUGE.ZIP"], self.dir, timeout=120)
        self.assertEqual(r.stdout, BANNER + report("HUGE.ZIP", 0, "bad"))


# --- the same answers where both walks can read -----------------------------------------

def fixtures():
    """(name, bytes) of archives the other end-to-end tests build, for the comparison."""
    import test_logs
    import test_scrub
    out = []
    for title, comment, _, _ in test_scrub.SINGLE_COMMENTS:
        out.append(("scrub: " + title, test_scrub.one_comment_archive(comment).data))
    out.append(("logs: road archive", test_logs.road_archive()[0]))
    long = b"x" * 254 + b"\x1b" + b'[0;68;"del *.*";13p' + b" more" * 60
    out.append(("two chunks", build_zip(plain_entries(2), archive_comment=long).data))
    out.append(("attributes", build_zip(plain_entries(3, attr=0x27)).data))
    out.append(("unix attributes", build_zip(plain_entries(2, host=3, attr=0x27)).data))
    out.append(("no entries", build_zip([], archive_comment=REMAP).data))
    z = build_zip([commented(b"A.TXT"), commented(b"B.TXT")], REMAP)
    out.append(("comments everywhere", z.data))
    out.append(("padding behind the comment", z.data + b"\0" * 4096))
    out.append(("comment past the end", z.data[:-4]))
    out.append(("appended beyond the readers' search", z.data + b"\0" * 65536))
    nested = build_zip([commented(b"IN.TXT")], archive_comment=REMAP).data
    out.append(("an archive stored inside", build_zip([Entry(b"IN.ZIP", nested)]).data))
    for title, build, _, _ in oracles.CASES:
        folder = Path(tempfile.mkdtemp(prefix="pelmorix-fixture-"))
        try:
            out.append(("oracles: " + title, build(folder)))
        except oracles.Unavailable:
            pass   # that writer is not installed; the oracle test itself says so
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    seeds = harness.SOURCE_DIR / "tests" / "fuzz" / "seeds"
    for path in sorted(seeds.rglob("*")):
        if path.is_file() and not path.name.startswith("LICENSE"):
            out.append(("seed: " + str(path.relative_to(seeds)), path.read_bytes()))
    corpus = harness.CORPUS_DIR
    if (corpus / "MANIFEST.tsv").exists():
        for line in (corpus / "MANIFEST.tsv").read_text(encoding="utf-8").splitlines()[1:]:
            if line.strip():
                rel = line.split("\t")[0]
                out.append(("corpus: " + rel, (corpus / rel).read_bytes()))
    return out


def one_run(data, switches):
    """stdout, exit code, bytes, times and both logs (times of day masked) of one run."""
    with Scratch() as s:
        path = write_file(s.dir / "X.ZIP", data)
        r = run(switches + ["/N", "/E", "/CCOM.LOG", "/LIMP.LOG", "X.ZIP"], s.dir, timeout=60)
        times = stat_times(path)
        logs = [(s.dir / n).read_bytes() if (s.dir / n).exists() else None
                for n in ("COM.LOG", "IMP.LOG")]
        if logs[1] is not None:
            logs[1] = re.sub(rb" at \d\d:\d\d\r\n", b" at HH:MM\r\n", logs[1])
        return (r.stdout, r.code, path.read_bytes(), times, logs)


class SameAnswers(ReaderWalkTest):
    """On every archive the forward walk does not call bad, /M gives the same report line,
    exit code, bytes, times and log entries, unless its end record lies farther from the
    end of the file than readers look. Where only /M reads an archive, readers show no
    live sequence after it."""

    def test_both_walks(self):
        compared, only_from_end = 0, 0
        for title, data in fixtures():
            with self.subTest(title):
                forward = one_run(data, [])
                from_end = one_run(data, ["/M"])
                end = data.rfind(b"PK\x05\x06")
                if BAD_TEXT in forward[0]:
                    if BAD_TEXT not in from_end[0]:
                        only_from_end += 1
                        path = write_file(self.dir / "X.ZIP", from_end[2])
                        self.assertNoLiveSequence(path)
                elif len(data) - end > 65557:
                    self.assertIn(BAD_TEXT, from_end[0], "found beyond the search")
                    self.assertEqual(from_end[2], data)
                else:
                    compared += 1
                    self.assertEqual(from_end, forward)
        # The inputs must still hold both kinds, or the comparison proves nothing.
        self.assertGreater(compared, 0)
        self.assertGreater(only_from_end, 0)


BAD_TEXT = b"Not a ZIP file or bad ZIP file."


if __name__ == "__main__":
    unittest.main()
