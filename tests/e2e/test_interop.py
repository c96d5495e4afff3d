"""End to end: archives written by real ZIP tools (Python's zipfile, Info-ZIP's zip and
zipnote, 7-Zip) come out of a run with /N still sound for real readers (unzip -t, zipfile),
with the same names, sizes and CRCs, and with exactly the cleaned comments and attributes."""

import os
import re
import shutil
import struct
import subprocess
import unittest
import zipfile

from harness import (BAD, BANNER, CRLF, NOTICE, ScratchTest, assert_times_kept,
                     assert_unchanged_except, label, read_keeping_times, report,
                     run, write_file)

LOREM = b"".join(b"Line %04d of a text that compresses well.\r\n" % i for i in range(300))
BINARY = bytes((i * 7919 + (i >> 3)) & 0xFF for i in range(5000))
PACKAGE = {"zip": "zip", "zipnote": "zip", "unzip": "unzip", "zipinfo": "unzip", "7z": "p7zip-full"}


def central_directory(data):
    """(attribute offset, comment offset, comment length) of each central header, and the
    archive comment's offset, located through the end record's offset of the directory."""
    eocd = data.rfind(b"PK\x05\x06")
    count, cd_offset = struct.unpack_from("<H4xI", data, eocd + 10)
    fields, pos = [], cd_offset
    for _ in range(count):
        assert data[pos:pos + 4] == b"PK\x01\x02", "no central header at %d" % pos
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, pos + 28)
        fields.append((pos + 38, pos + 46 + name_len + extra_len, comment_len))
        pos += 46 + name_len + extra_len + comment_len
    return fields, eocd + 22


class InteropTest(ScratchTest):
    def setUp(self):
        super().setUp()
        self.need("unzip", "zipinfo")   # the readers that check every archive

    def need(self, *tools):
        for tool in tools:
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed (Debian package %s)" % (tool, PACKAGE[tool]))

    def tool(self, args, cwd=None, stdin=None):
        p = subprocess.run(args, cwd=str(cwd or self.dir), input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(p.returncode, 0, "%s failed:\n%s" % (" ".join(args), p.stdout.decode("latin-1")))
        return p.stdout

    def listing(self, path):
        """Names, sizes and CRCs as zipfile and as zipinfo list them."""
        with zipfile.ZipFile(path) as zf:
            by_zipfile = [(i.filename, i.file_size, i.compress_size, i.CRC) for i in zf.infolist()]
        by_zipinfo = []
        text = self.tool(["zipinfo", "-v", str(path)]).decode("latin-1")
        for block in text.split("Central directory entry #")[1:]:
            lines = [l.strip() for l in block.splitlines()]
            by_zipinfo.append((lines[3],
                               re.search(r"32-bit CRC value \(hex\):\s+([0-9a-f]{8})", block).group(1),
                               re.search(r"\n\s+compressed size:\s+(\d+) bytes", block).group(1),
                               re.search(r"uncompressed size:\s+(\d+) bytes", block).group(1)))
        self.assertEqual(len(by_zipinfo), len(by_zipfile), "zipinfo listed other entries")
        return by_zipfile, by_zipinfo

    def assertReadable(self, path, contents):
        """unzip -t and zipfile find no fault, and every entry gives back its bytes."""
        out = self.tool(["unzip", "-t", str(path)])
        self.assertIn(b"No errors detected", out)
        with zipfile.ZipFile(path) as zf:
            self.assertIsNone(zf.testzip())
            self.assertEqual({n: zf.read(n) for n in zf.namelist()}, contents)

    def through_pelmorix(self, name, stdout, code, expected_entries, expected_comment):
        """Runs /N /E over the archive and checks it against the readers: listings as
        before, attributes and comments as given (by entry name), nothing else moved."""
        path = self.dir / name
        before = path.read_bytes()
        listing = self.listing(path)
        with zipfile.ZipFile(path) as zf:
            contents = {n: zf.read(n) for n in zf.namelist()}
            old_comment = zf.comment
        write_file(path, before)   # old times, to see that they are kept
        r = run(["/N", "/E", name], self.dir)
        self.assertEqual(r.stdout, BANNER + NOTICE(True, True, True) + stdout)
        self.assertEqual(r.code, code)
        assert_times_kept(self, path)
        after = read_keeping_times(path)
        self.assertEqual(self.listing(path), listing)
        self.assertReadable(path, contents)
        with zipfile.ZipFile(path) as zf:
            got = {i.filename: (i.external_attr, i.comment) for i in zf.infolist()}
            self.assertEqual(got, expected_entries)
            self.assertEqual(zf.comment, expected_comment)
        # Only attribute fields and comments may differ, and only where they should.
        fields, archive_comment_at = central_directory(before)
        allowed = [(a, 4) for a, _, _ in fields] + [(c, n) for _, c, n in fields]
        allowed.append((archive_comment_at, len(old_comment)))
        assert_unchanged_except(self, before, after, allowed)
        return after


class PythonZipfile(InteropTest):
    """zipfile with create_system 0, so the MS-DOS attribute bits count."""

    ENTRIES = [
        # name, data, method, create_system, external_attr, comment, attr after, comment after
        ("READ.ME", LOREM, zipfile.ZIP_DEFLATED, 0, 0x21,
         b"\x1b[1;37;44mWelcome\x1b[0m\r\n", 0x20, b"Welcome\r\n" + b" " * 14),
        ("HIDDEN.SYS", BINARY, zipfile.ZIP_DEFLATED, 0, 0x27,
         b'\x1b[0;68;"dir";13p\x00', 0x20, b"\x00" + b" " * 16),
        ("DIR/", b"", zipfile.ZIP_STORED, 0, 0x12, b"", 0x10, b""),
        ("UNIX.TXT", b"unix\n", zipfile.ZIP_DEFLATED, 3, (0o100444 << 16) | 0x01,
         b"quoted 'x' \x1b[\"m\"K ok", (0o100444 << 16) | 0x01, b"quoted 'x'  ok" + b" " * 6),
        ("PLAIN.TXT", b"plain\r\n", zipfile.ZIP_STORED, 0, 0x20, b"no sequence", 0x20, b"no sequence"),
        ("ARCHIVE.BIT", LOREM[:999], zipfile.ZIP_DEFLATED, 0, 0xA0, b"", 0xA0, b""),
    ]
    ARCHIVE_COMMENT = b"BBS \x1b[2J\x00\r\n\x1b[s"

    def test_written_by_zipfile(self):
        path = self.dir / "PYZIP.ZIP"
        with zipfile.ZipFile(path, "w") as zf:
            for name, data, method, system, attr, comment, _, _ in self.ENTRIES:
                info = zipfile.ZipInfo(name, (2001, 2, 3, 4, 5, 6))
                info.create_system, info.external_attr = system, attr
                info.compress_type, info.comment = method, comment
                zf.writestr(info, data)
            zf.comment = self.ARCHIVE_COMMENT
        expected = {name: (attr_after, comment_after)
                    for name, _, _, _, _, _, attr_after, comment_after in self.ENTRIES}
        after = self.through_pelmorix("PYZIP.ZIP", report("PYZIP.ZIP", 6, "remap", attrs=True), 5,
                                      expected, b"BBS \x00\r\n" + b" " * 7)
        with self.subTest("second run"):
            # Nothing is left to clean or reset.
            r = run(["/N", "/E", "PYZIP.ZIP"], self.dir)
            self.assertEqual(r.stdout, BANNER + NOTICE(True, True, True)
                             + report("PYZIP.ZIP", 6, "valid"))
            self.assertEqual(r.code, 2)
            self.assertEqual(read_keeping_times(path), after)


class UnixSources(InteropTest):
    def make_sources(self):
        """Three files to pack, one of them without write permission."""
        src = self.dir / "src"
        src.mkdir()
        (src / "notes.txt").write_bytes(LOREM)
        (src / "ro.txt").write_bytes(b"read only\n")
        (src / "bin.dat").write_bytes(BINARY)
        os.chmod(src / "ro.txt", 0o444)
        return src


class InfoZip(UnixSources):
    """Info-ZIP's zip marks its entries as made under Unix (host 3), whose attributes stay as
    they are, even the MS-DOS read-only bit that zip sets for a read-only file; with -k it
    marks them as made under MS-DOS, and that bit is cleared."""

    def test_written_by_zip_and_zipnote(self):
        self.need("zip", "zipnote")
        cases = [
            # zip options, names as stored, host, read-only bit after /N
            ([], ["notes.txt", "ro.txt", "bin.dat"], 3, 0x01),
            (["-k"], ["NOTES.TXT", "RO.TXT", "BIN.DAT"], 0, 0x00),
        ]
        for options, (notes, ro, binary), host, ro_bit_after in cases:
            with self.subTest(options=options):
                shutil.rmtree(self.dir / "src", ignore_errors=True)
                (self.dir / "IZ.ZIP").unlink(missing_ok=True)
                src = self.make_sources()
                self.tool(["zip", "-q"] + options + ["../IZ.ZIP", "notes.txt", "ro.txt", "bin.dat"],
                          cwd=src)
                script = ("@ %s\nA \x1b[0;68;\"dir\";13p!\n@ (comment above this line)\n"
                          "@ %s\nB \x1b[2J\n@ (comment above this line)\n"
                          "@ %s\n@ (comment above this line)\n"
                          "@ (zip file comment below this line)\n" % (notes, ro, binary)).encode()
                self.tool(["zipnote", "-w", "IZ.ZIP"], stdin=script)
                self.tool(["zip", "-z", "IZ.ZIP"], stdin=b'IZ \x1b[1mbold\x1b[0m "q" end')
                with zipfile.ZipFile(self.dir / "IZ.ZIP") as zf:
                    attrs = {i.filename: i.external_attr for i in zf.infolist()}
                    self.assertEqual(
                        {i.filename: (i.create_system, i.comment) for i in zf.infolist()},
                        {notes: (host, b'A \x1b[0;68;"dir";13p!'), ro: (host, b"B \x1b[2J"),
                         binary: (host, b"")}, "zip wrote other records than expected")
                    self.assertEqual(zf.comment, b'IZ \x1b[1mbold\x1b[0m "q" end')
                self.assertEqual(attrs[ro] & 0xFF, 0x01, "zip no longer marks read-only files")
                self.through_pelmorix(
                    "IZ.ZIP", report("IZ.ZIP", 3, "remap", attrs=ro_bit_after == 0), 5, {
                        notes: (attrs[notes], b"A !" + b" " * 16),
                        ro: (attrs[ro] & ~0x01 | ro_bit_after, b"B " + b" " * 4),
                        binary: (attrs[binary], b""),
                    }, b'IZ bold "q" end' + b" " * 8)


class SevenZip(UnixSources):
    """7-Zip marks its entries as made under Unix, keeping the MS-DOS bits in the low byte."""

    def test_written_by_7z(self):
        self.need("7z")
        src = self.make_sources()
        self.tool(["7z", "a", "-tzip", "../SZ.ZIP", "notes.txt", "ro.txt", "bin.dat"], cwd=src)
        data = (self.dir / "SZ.ZIP").read_bytes()
        (flags,) = struct.unpack_from("<H", data, 6)
        self.assertEqual((data[:4], flags & 8), (b"PK\x03\x04", 0),
                         "7z no longer writes the sizes into the first local header")
        with zipfile.ZipFile(self.dir / "SZ.ZIP") as zf:
            attrs = {i.filename: i.external_attr for i in zf.infolist()}
            self.assertEqual({i.create_system for i in zf.infolist()}, {3})
        self.assertEqual(attrs["ro.txt"] & 0x01, 0x01, "7z no longer marks read-only files")
        self.through_pelmorix("SZ.ZIP", report("SZ.ZIP", 3, "none"), 1,
                              {n: (a, b"") for n, a in attrs.items()}, b"")
        self.assertEqual((self.dir / "SZ.ZIP").read_bytes(), data)

    def test_streamed_by_7z_is_no_zip_for_the_walk(self):
        # From standard input 7z writes a Zip64 local header whose 32-bit compressed size
        # is 0xFFFFFFFF; passing over that many bytes leaves the file, so the walk finds no
        # record there and the archive is reported bad without any change.
        self.need("7z")
        self.tool(["7z", "a", "-tzip", "-siSTREAM.TXT", "SI.ZIP"], stdin=LOREM)
        data = (self.dir / "SI.ZIP").read_bytes()
        (csize,) = struct.unpack_from("<I", data, 18)
        self.assertEqual((data[:4], csize), (b"PK\x03\x04", 0xFFFFFFFF),
                         "7z no longer streams with a Zip64 local header")
        with zipfile.ZipFile(self.dir / "SI.ZIP") as zf:
            attrs = {i.filename: i.external_attr for i in zf.infolist()}
        self.through_pelmorix("SI.ZIP", label("SI.ZIP") + BAD + CRLF, 6,
                              {n: (a, b"") for n, a in attrs.items()}, b"")
        self.assertEqual((self.dir / "SI.ZIP").read_bytes(), data)


if __name__ == "__main__":
    unittest.main()
