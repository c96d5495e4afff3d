"""End to end: strict cleaning (/X) judged by real terminal parsers and real ZIP readers.

Each hostile text of the table goes, as the archive comment, as a file comment and as the
text of a Unicode comment extra field, through pelmorix /E /X. The exit code must be the
level the table expects; then every text that Info-ZIP unzip -z and zipinfo -v print and
every comment Python's zipfile reads is fed to libvterm, pyte and xterm.js (see
terminal_oracles.py), in UTF-8 and in 8-bit mode, and must hold nothing but printing, CR, LF,
TAB and BS. The cleaned bytes must hold the strict invariant too. Text that must survive is
left byte for byte: UTF-8 text with /X, CP437 text without it.
"""

import os
import shutil
import struct
import subprocess
import unittest
import zipfile
import zlib

import terminal_oracles
from harness import (Entry, ScratchTest, build_zip, posix_only, run, write_file,
                     read_keeping_times)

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


REMAP = ESC + b'[0;68;"del *.*";13p'


@posix_only("raw bytes 0x80-0x9F in file names")
class NamesShownUnderStrictCleaning(ScratchTest):
    """Under /X a raw byte 0x80-0x9F in a name or spec, which a terminal reading bytes takes
    for a C1 control (0x9B is CSI), is shown as cat -v shows it, wherever the name is shown;
    without /X it stays as written, a code page 437 letter (0x9B is the cent sign)."""

    NAME = b"\x9b2J\xc2\xa9.ZIP"  # raw CSI, then UTF-8's copyright sign, which stays

    def put_archive(self):
        folder = os.path.join(os.fsencode(self.dir), b"up")
        os.makedirs(folder, exist_ok=True)
        write_file(os.fsdecode(os.path.join(folder, self.NAME)),
                   archive(REMAP, "archive comment"))

    def test_report_and_both_logs(self):
        # /X after the spec: every switch is decoded before a spec is looked at.
        cases = [(["/E", "/Llog", "/Clog", "up\\*.ZIP", "/X"], b"M-^[2J\xc2\xa9.ZIP"),
                 (["/X", "/E", "/Llog", "/Clog", "up\\*.ZIP"], b"M-^[2J\xc2\xa9.ZIP"),
                 (["/E", "/Llog", "/Clog", "up\\*.ZIP"], self.NAME)]
        for args, shown in cases:
            with self.subTest(args=args):
                self.put_archive()
                log = self.dir / "log"
                if log.exists():
                    log.unlink()
                result = run(args, self.dir)
                self.assertEqual(result.code, LEVEL["remap"], result.describe())
                self.assertIn(shown.ljust(12) + b":  ", result.stdout)
                written = log.read_bytes()
                self.assertIn(b"Comment Found in up\\" + shown + b":\r\n", written)
                self.assertIn(b"Kbd Codes Removed In " + shown + b" at ", written)
                if "/X" in args:
                    for out in (result.stdout, written):
                        self.assertNotIn(b"\x9b", out)

    def test_no_match_line_and_standard_error(self):
        # Specs come through PXPARM, as the arguments are split at control bytes elsewhere.
        cases = [("/E /X", b"M-^[NONE.ZIP", b"no\\M-^[such\\x"),
                 ("/E", b"\x9bNONE.ZIP", b"no\\\x9bsuch\\x")]
        for switches, shown, lost in cases:
            with self.subTest(switches=switches):
                result = run(switches.split(), self.dir, pxparm=b"\x9bNONE")
                self.assertTrue(result.stdout.endswith(
                    b"\r\n  *** No Matching Files Found For " + shown + b"\r\n"), result.stdout)
                self.assertEqual(result.code, 6, result.describe())
                # A lost "/" and a folder that cannot be listed are told on standard error.
                result = run(switches.split(), self.dir,
                             pxparm=b"no\\\x9bsuch\\x/\x9b2J.zip")
                self.assertEqual(result.code, 6, result.describe())
                self.assertIn(lost, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 2, result.stderr)
                if "/X" in switches:
                    for out in (result.stdout, result.stderr):
                        self.assertNotIn(b"\x9b", out)


def unicode_path(name, text):
    """Extra subfield 0x7075: version 1, the CRC-32 of the header's name, the UTF-8 name."""
    data = b"\x01" + struct.pack("<I", zlib.crc32(name)) + text
    return struct.pack("<HH", 0x7075, len(data)) + data


# Names under /X: a name holding a control in any form makes the archive bad.
CONTROL_NAMES = [
    # what, name
    ("C0 control", b"A\x01.TXT"),
    ("ENQ", b"A\x05.TXT"),
    ("DEL", b"A\x7f.TXT"),
    ("ESC", b"A\x1b[2J.TXT"),
    ("UTF-8 CSI", b"A\xc2\x9b2J.TXT"),
    ("raw CSI", b"A\x9b2J.TXT"),
    ("raw DCS", b"A\x90.TXT"),
    ("CP437 letters 0x80 0x81", b"\x80\x81.TXT"),
]
# Names that stay good under /X: bytes 0x80-0x9F only inside complete UTF-8 characters.
UTF8_NAMES = [("s acute", "ś.TXT".encode()), ("double line", "═.TXT".encode()),
              ("emoji", "😀.TXT".encode())]

class NamesUnderStrictCleaning(ScratchTest):
    def outcome(self, entry, switches):
        write_file(self.dir / "A.ZIP", build_zip([entry]).data)
        return run(switches + ["A.ZIP"], self.dir)

    def check_bad_under_strict(self, entry, name):
        plain = self.outcome(entry, ["/E"])
        # Without /X only ESC makes a name bad; any other control leaves it good.
        self.assertEqual(plain.code, 6 if b"\x1b" in name else 1, plain.describe())
        strict = self.outcome(entry, ["/E", "/X"])
        self.assertEqual(strict.code, 6, strict.describe())
        self.assertIn(b"Not a ZIP file or bad ZIP file.", strict.stdout)

    def test_utf8_names_stay_good(self):
        for what, name in UTF8_NAMES:
            for entry in (Entry(name, b"x"),
                          Entry(b"A.TXT", b"x", extra=unicode_path(b"A.TXT", name))):
                with self.subTest(what=what, extra=entry.extra != b""):
                    result = self.outcome(entry, ["/E", "/X"])
                    self.assertEqual(result.code, 1, result.describe())


def _control_name_test(name, where):
    def test(self):
        if where == "name in both headers":
            self.check_bad_under_strict(Entry(name, b"x"), name)
        else:
            self.check_bad_under_strict(
                Entry(b"A.TXT", b"x", extra=unicode_path(b"A.TXT", name)), name)
    return test


for _what, _name in CONTROL_NAMES:
    for _where in ("name in both headers", "Unicode Path"):
        setattr(NamesUnderStrictCleaning,
                ("test_bad_under_strict_%s_%s" % (_what, _where)).replace(" ", "_").replace("-", "_"),
                _control_name_test(_name, _where))


if __name__ == "__main__":
    unittest.main()
