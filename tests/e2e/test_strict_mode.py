"""End to end: strict cleaning (/X) judged by real terminal parsers and real ZIP readers.

Each hostile text of the table goes, as the archive comment, as a file comment and as the
text of a Unicode comment extra field, through pelmorix /E /X. The exit code must be the
level the table expects; then every text that Info-ZIP unzip -z and zipinfo -v print and
every comment Python's zipfile reads is fed to libvterm, pyte and xterm.js (see
terminal_oracles.py), in UTF-8 and in 8-bit mode, and must hold nothing but printing, CR, LF,
TAB and BS. The cleaned bytes must hold the strict invariant too. Text that must survive is
left byte for byte: UTF-8 text with /X, CP437 text without it.
"""

import shutil
import struct
import subprocess
import unittest
import zipfile
import zlib

import terminal_oracles
from harness import Entry, ScratchTest, build_zip, run, write_file, read_keeping_times

LEVEL = {"valid": 2, "ansi": 3, "remap": 5}
ESC = b"\x1b"

# Rows that no parser acts on as they stand, there for the strict invariant: what stays of
# them must not join what a reader prints next.
INVARIANT_ONLY = {"SUB inside a UTF-8 CSI", "an invalid prefix", "an emoji cut short", "C2 last"}

HOSTILE = [
    # name, text, level
    ("OSC 52 clipboard write", ESC + b"]52;c;ZWNobyBoaQ==\x07after", "ansi"),
    ("OSC 8 link", ESC + b"]8;;http://x.example/" + ESC + b"\\link" + ESC + b"]8;;" + ESC + b"\\",
     "ansi"),
    ("OSC 50 font query", ESC + b"]50;?\x07", "ansi"),
    ("DECUDK", ESC + b"P1;1|17/6469720D" + ESC + b"\\ok", "remap"),
    ("UTF-8 DECUDK", b"\xc2\x901;1|17/64\xc2\x9cok", "remap"),
    ("DECPFK", ESC + b'P1"x1/41' + ESC + b"\\", "remap"),
    ("DECRQSS", ESC + b"P$qm" + ESC + b"\\", "ansi"),
    ("UTF-8 CSI device status", b"a\xc2\x9b6nb", "ansi"),
    ("UTF-8 CSI remap", b"\xc2\x9b0;68;13p", "remap"),
    ("raw CSI", b"a\x9b6nb", "ansi"),
    ("raw DECID and cursor moves", b"x\x9a\x84\x85\x88\x8dy", "ansi"),
    ("ENQ BEL SO SI FF VT", b"a\x05\x07\x0e\x0f\x0c\x0bb", "ansi"),
    ("other C0 controls", b"a\x01\x11\x13\x1cb", "ansi"),
    ("title report", ESC + b"[21t", "ansi"),
    ("reset, charset, line attribute", ESC + b"c" + ESC + b"(0qqq" + ESC + b"#8", "ansi"),
    ("8-bit controls on", ESC + b" G" + ESC + b" 7", "ansi"),
    ("SyncTERM file store", ESC + b"_SyncTERM:C;S;a.txt;aGk=" + ESC + b"\\x", "ansi"),
    ("CAN inside a string", ESC + b"]0;title\x18rest", "ansi"),
    ("SUB inside a UTF-8 CSI", b"\xc2\x9b1\x1amZ", "ansi"),
    ("ESC inside a string", ESC + b"]0;t" + ESC + b"[1mx", "ansi"),
    ("a UTF-8 C1 inside a string", ESC + b"Pab\xc2\x9b6nx", "ansi"),
    ("C2, a removed sequence, a C1 byte", b"\xc2" + ESC + b"[m\x85ok", "ansi"),
    ("an invalid prefix", b"\xe2\x9b2J", "ansi"),
    ("an emoji cut short", b"\xf0\x9f\x98x", "ansi"),
    ("C2 last", b"ok\xc2", "ansi"),
    ("UTF-8 CSI split at 255", b"x" * 254 + b"\xc2\x9b6n ok", "ansi"),
    ("ESC split at 255", b"x" * 254 + ESC + b"]52;c;QQ==\x07ok", "ansi"),
    ("DCS header split at 255", b"x" * 253 + ESC + b"P1;1|x" + ESC + b"\\z", "remap"),
    ("OSC through a whole piece", b"a" + ESC + b"]0;" + b"t" * 300 + b"\x07b", "ansi"),
    ("unterminated at the end", b"ok" + ESC + b"]0;" + b"t" * 300, "ansi"),
    ("the keyboard reassignment", ESC + b'[0;68;"del *.*";13p', "remap"),
]

UTF8_TEXT = [
    ("accents", "déjà vu, naïve, ś, Ç".encode()),
    ("box drawing", "╔═══╤═══╗\r\n║ a │ b ║\r\n╚═══╧═══╝".encode()),
    ("emoji", "ok 😀 🎉 ✅".encode()),
    ("CJK", "中文注释 日本語 한국어".encode()),
    ("a long text across the piece edge", ("ab" * 127 + " äöü ═ 😀 中").encode()),
]

# CP437: box drawing, accents 0x80-0x9F, C2 (┬) and ENQ (♣ in direct video).
CP437_TEXT = b"\xc9\xcd\xcd\xbb \x80\x81\x82\x9a \xc2\x85 \xa0\xa1 \x05 \xb3\xc4\xda"


def unicode_comment(standard, text):
    """Extra subfield 0x6375: version 1, the CRC-32 of the standard comment, the text."""
    data = b"\x01" + struct.pack("<I", zlib.crc32(standard)) + text
    return struct.pack("<HH", 0x6375, len(data)) + data


def archive(text, where):
    if where == "archive comment":
        return build_zip([Entry(b"README.TXT", b"read me\r\n")], archive_comment=text).data
    if where == "file comment":
        return build_zip([Entry(b"README.TXT", b"read me\r\n", comment=text)]).data
    return build_zip([Entry(b"README.TXT", b"read me\r\n", comment=b"c",
                            extra=unicode_comment(b"c", text))]).data


def invariant_broken(text):
    """What breaks the promise of /X in a cleaned text, or None."""
    for i, c in enumerate(text):
        if c in b"\x1b\x05\x07\x0e\x0f\x0c\x0b":
            return "control %#x at %d" % (c, i)
        if c < 0x20 and c not in b"\x00\x08\x09\x0a\x0d\x18\x1a":
            return "control %#x at %d" % (c, i)
    if text.endswith(b"\xc2"):
        return "C2 last"
    # Every byte 0x80-0x9F that remains must be inside a complete, valid UTF-8 character:
    # surrogateescape gives any other byte as a code point of its own.
    decoded = text.decode("utf-8", "surrogateescape")
    for ch in decoded:
        o = ord(ch)
        if 0x80 <= o <= 0x9F:
            return "UTF-8 C1 %#x" % o
        if 0xDC80 <= o <= 0xDC9F:
            return "raw C1 byte %#x" % (o - 0xDC00)
    if b"\xc2\x00" in text:
        return "C2 before NUL"
    return None


def reader_texts(path):
    """What the readers show of the archive: unzip -z and zipinfo -v output, zipfile's
    comments and extra fields' Unicode comment texts."""
    shown = []
    for args in (["unzip", "-z", str(path)], ["zipinfo", "-v", str(path)]):
        if shutil.which(args[0]):
            shown.append(subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        timeout=60).stdout)
    with zipfile.ZipFile(path) as zf:
        shown.append(zf.comment)
        for info in zf.infolist():
            shown.append(info.comment)
    return shown


def extra_text(data):
    """The Unicode comment text of the first central header's extra field, or None."""
    cd = data.find(b"PK\x01\x02")
    name_len, extra_len = struct.unpack_from("<HH", data, cd + 28)
    extra = data[cd + 46 + name_len:cd + 46 + name_len + extra_len]
    if extra[:2] != b"\x75\x63":
        return None
    return extra[4 + 5:]


class StrictCleaning(ScratchTest):
    def run_on(self, data, switches):
        path = self.dir / "A.ZIP"
        write_file(path, data)
        result = run(switches + ["A.ZIP"], self.dir)
        return result, read_keeping_times(path)

    def test_hostile_texts_leave_nothing_a_terminal_acts_on(self):
        missing = terminal_oracles.unavailable()
        for parser, reason in missing.items():
            with self.subTest(parser=parser):
                self.skipTest("%s: %s" % (parser, reason))
        # The parsers must see an attack in every text as it was, or they could not judge.
        if not missing:
            originals = terminal_oracles.check([text for _, text, _ in HOSTILE], residual=True)
            for (name, text, _), problems in zip(HOSTILE, originals):
                if name in INVARIANT_ONLY:
                    continue
                with self.subTest(original=name):
                    self.assertNotEqual(problems, [], "no parser acts on %r" % text)
        judged = []  # (what, text)
        for name, text, level in HOSTILE:
            for where in ("archive comment", "file comment", "extra field"):
                with self.subTest(name=name, where=where):
                    before = archive(text, where)
                    result, after = self.run_on(before, ["/E", "/X"])
                    self.assertEqual(result.code, LEVEL[level], result.describe())
                    self.assertEqual(len(after), len(before))
                    cleaned = (extra_text(after) if where == "extra field" else
                               zipfile.ZipFile(self.dir / "A.ZIP").comment
                               if where == "archive comment" else
                               zipfile.ZipFile(self.dir / "A.ZIP").infolist()[0].comment)
                    self.assertIsNone(invariant_broken(cleaned), cleaned)
                    for shown in reader_texts(self.dir / "A.ZIP") + [cleaned]:
                        judged.append(("%s in the %s" % (name, where), shown))
        verdicts = terminal_oracles.check([text for _, text in judged])
        for (what, text), problems in zip(judged, verdicts):
            with self.subTest(what=what):
                self.assertEqual(problems, [], text)

    def test_utf8_text_survives_strict_cleaning(self):
        for name, text in UTF8_TEXT:
            for where in ("archive comment", "file comment", "extra field"):
                with self.subTest(name=name, where=where):
                    before = archive(text, where)
                    result, after = self.run_on(before, ["/E", "/X"])
                    self.assertEqual(result.code, LEVEL["valid"], result.describe())
                    self.assertEqual(after, before)
        verdicts = terminal_oracles.check([text for _, text in UTF8_TEXT])
        for (name, text), problems in zip(UTF8_TEXT, verdicts):
            with self.subTest(oracle=name):
                self.assertEqual(problems, [])

    def test_cp437_text_survives_without_strict_cleaning(self):
        for where in ("archive comment", "file comment", "extra field"):
            with self.subTest(where=where):
                before = archive(CP437_TEXT, where)
                result, after = self.run_on(before, ["/E"])
                self.assertEqual(result.code, LEVEL["valid"], result.describe())
                self.assertEqual(after, before)

    def test_strict_cleaning_costs_the_cp437_letters_0x80_to_0x9f_and_enq(self):
        before = archive(CP437_TEXT, "archive comment")
        result, after = self.run_on(before, ["/E", "/X"])
        self.assertEqual(result.code, LEVEL["ansi"], result.describe())
        kept = b"\xc9\xcd\xcd\xbb   \xa0\xa1  \xb3\xc4\xda"
        self.assertEqual(zipfile.ZipFile(self.dir / "A.ZIP").comment,
                         kept + b" " * (len(CP437_TEXT) - len(kept)))

    def test_strict_cleaning_from_pxparm_and_with_the_walk_from_the_end(self):
        text = b"a\xc2\x9b6nb"
        for pxparm, args in (("/X", ["/E"]), (None, ["/E", "/X", "/M"])):
            with self.subTest(pxparm=pxparm, args=args):
                path = self.dir / "A.ZIP"
                write_file(path, archive(text, "file comment"))
                result = run(args + ["A.ZIP"], self.dir, pxparm=pxparm)
                self.assertEqual(result.code, LEVEL["ansi"], result.describe())
                self.assertEqual(zipfile.ZipFile(path).infolist()[0].comment, b"ab" + b" " * 4)


if __name__ == "__main__":
    unittest.main()
