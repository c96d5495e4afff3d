"""The reader fuzzer's own checks (tests/readerfuzz): what counts as harm in a reader's view,
which byte changes cleaning explains, the archive model and the cases made from a seed, and a
small pass of the driver against the binary, whose expected-open list decides its exit status."""

import os
import random
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

from harness import BIN, LAUNCHER, IS_WINDOWS_BUILD, Entry, ScratchTest, build_zip

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "readerfuzz"))
import views  # noqa: E402
import zipmodel  # noqa: E402

ESC = b"\x1b"
DRIVER = Path(__file__).resolve().parents[1] / "readerfuzz" / "readerfuzz.py"


class Harm(unittest.TestCase):
    def test_kinds_of_harm_in_a_view(self):
        cases = [
            (b"plain text", False, None),
            (b"a" + ESC + b"[2J", False, "live-introducer"),
            (b"a" + ESC + b"\r\n\x00\x7f[0;68;13p", False, "live-introducer"),
            (b"one" + ESC + b"\n" + b"[2Jtwo", False, "live-introducer"),
            (b"ends in " + ESC, False, "unfinished-introducer"),
            (b"ends in " + ESC + b"\x00\x07", False, "unfinished-introducer"),
            (b"^[[2J as zipinfo shows it", False, None),
            (ESC + b"c" + ESC + b"Xtext", False, None),      # not [: the default leaves it
            (b"\xc2\x9b2J", False, "c1-csi-utf8"),
            (b"raw \x9b2J", False, None),                     # CP437 cent sign
            (ESC + b"c", True, "strict-c0-1b"),
            (b"raw \x9b2J", True, "strict-raw-c1"),
            (b"\xe2\x95\x90 box", True, None),                # a valid UTF-8 character
            (b"\xe2\x9b2J", True, "strict-raw-c1"),          # an invalid prefix keeps nothing
            (b"bell\x07", True, "strict-c0-07"),
            (b"last \xc2", True, "strict-c2"),
            (b"\xc2\x00", True, "strict-c2"),
            (b"tab\tcr\rlf\nbs\x08nul\x00del\x7f", True, None),
        ]
        for text, strict, kind in cases:
            with self.subTest(text=text, strict=strict):
                found = views.harm(text, strict)
                self.assertEqual(found and found[0], kind)


class Changes(unittest.TestCase):
    def test_changes_that_cleaning_explains(self):
        z = build_zip([Entry(b"A.TXT", b"a", comment=b"AB" + ESC + b"[1;33mCD", attr=0x27)])
        at = z.comment_offsets[0]
        cleaned = bytearray(z.data)
        cleaned[at:at + 11] = b"ABCD" + b" " * 7
        attr = z.attr_offsets[0]
        name = z.central_offsets[0] + 46
        long_comment = b"q" * 251 + ESC + b"[1;33mqq"
        y = build_zip([Entry(b"A.TXT", b"a")], archive_comment=long_comment)
        ya = y.archive_comment_offset
        two_pieces = bytearray(y.data)
        # The first piece loses its cut sequence ESC [ 1 ; to its end; the second begins 33m.
        two_pieces[ya + 251:ya + 255] = b"    "

        def with_byte(data, offset, value):
            out = bytearray(data)
            out[offset] = value
            return bytes(out)

        def blanked(data, offset, count):
            out = bytearray(data)
            out[offset:offset + count] = b" " * count
            return bytes(out)

        x = z.data  # the archive before cleaning, for most rows
        cases = [
            ("nothing changed", x, z.data, None),
            ("a sequence removed, blanks at the end", x, bytes(cleaned), None),
            ("attribute bits cleared", x, with_byte(z.data, attr, 0x20), None),
            ("the archive bit cleared too", x, with_byte(z.data, attr, 0x00), "bytes changed"),
            ("both", x, with_byte(bytes(cleaned), attr, 0x20), None),
            ("a removed sequence blanked where it stands", x, blanked(z.data, at + 2, 7), None),
            ("a sequence cut by the piece's end", y.data, bytes(two_pieces), None),
            ("a byte of a name", x, with_byte(z.data, name, ord("B")), "a header field or name"),
            ("a CRC", x, with_byte(z.data, z.central_offsets[0] + 16, 0), "a header field"),
            ("a byte of a comment replaced", x, with_byte(z.data, at, ord("X")), "bytes changed"),
            ("the size", x, z.data + b"\0", "the size changed"),
        ]
        for name_, before, after, want in cases:
            with self.subTest(name_):
                why = views.unexplained_changes(before, after)
                if want is None:
                    self.assertIsNone(why)
                else:
                    self.assertIsNotNone(why)
                    self.assertIn(want, why)


class Model(unittest.TestCase):
    def test_an_archive_parsed_and_built_again_is_the_same(self):
        for z in (build_zip([Entry(b"A.TXT", b"alpha", comment=b"c", extra=b"UT\x01\x00\x01"),
                             Entry(b"B.TXT", b"", attr=0x27)], archive_comment=b"zc",
                            prefix=b"MZ" + b"\0" * 30),
                  build_zip([], archive_comment=b"only")):
            with self.subTest(z.data[:8]):
                self.assertEqual(zipmodel.build(zipmodel.parse(z.data)), z.data)

    def test_the_scanner_finds_the_records_and_their_texts(self):
        z = build_zip([Entry(b"A.TXT", b"a", comment=b"fc")], archive_comment=b"ac")
        recs = zipmodel.scan(z.data)
        self.assertEqual([r.kind for r in recs if r.kind != "bytes"], ["local", "central", "end"])
        self.assertEqual(zipmodel.place_of(z.data, z.comment_offsets[0]), "file-comment")
        self.assertEqual(zipmodel.place_of(z.data, z.archive_comment_offset + 1),
                         "archive-comment")
        self.assertEqual(zipmodel.place_of(z.data, z.central_offsets[0] + 46), "central-name")

    def test_a_case_is_made_again_from_its_number(self):
        seed = build_zip([Entry(b"A.TXT", b"a", comment=b"c")]).data
        first = [zipmodel.make_case(seed, random.Random("1:%d" % i), [seed]) for i in range(50)]
        again = [zipmodel.make_case(seed, random.Random("1:%d" % i), [seed]) for i in range(50)]
        self.assertEqual(first, again)
        self.assertGreater(len({data for data, _ in first}), 25, "cases hardly differ")
        self.assertTrue(any(ESC in data for data, _ in first))


@unittest.skipIf(IS_WINDOWS_BUILD or LAUNCHER, "the driver runs the native binary")
class Driver(ScratchTest):
    def drive(self, expected, cases=60):
        seeds = self.dir / "seeds"
        seeds.mkdir(exist_ok=True)
        # A file comment holding C2 9B, CSI to a UTF-8 terminal, which the default cleaning
        # keeps (CP437 letters) and every reader that prints comments shows.
        (seeds / "c1.zip").write_bytes(
            build_zip([Entry(b"A.TXT", b"a", comment=b"see \xc2\x9b2J here")]).data)
        listing = self.dir / "expected.tsv"
        listing.write_text(expected)
        state = self.dir / ("state-%d" % len(expected))
        return subprocess.run(
            [sys.executable, str(DRIVER), "--bin", BIN, "--cases", str(cases), "-j", "2",
             "--state", str(state), "--seeds", str(seeds), "--only-seeds", "--expected",
             str(listing), "--no-minimise"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600), state

    def test_a_family_fails_the_run_unless_it_is_expected_open(self):
        if shutil.which("7zz") is None:
            self.skipTest("7zz is not installed")
        p, state = self.drive("")
        out = p.stdout.decode("latin-1")
        self.assertEqual(p.returncode, 1, out)
        self.assertRegex(out, r"default c1-csi-utf8 file-comment\s+libzip\s+\d+\s+case \d+\s+NEW")
        self.assertRegex(out, r"readerfuzz: 60 cases \(/M 60, \d+ bad, (/X 60, \d+ bad, )?"
                              r"default 60, \d+ bad\)")
        self.assertTrue(list((state / "findings").glob("*libzip/case*.zip")))
        p, _ = self.drive("* c1-csi-utf8 * *\t31\tC2 9B\n* * * *\t0\teverything else\n")
        out = p.stdout.decode("latin-1")
        self.assertEqual(p.returncode, 0, out)
        self.assertRegex(out, r"c1-csi-utf8 file-comment\s+libzip\s+\d+\s+case \d+\s+issue 31")
        self.assertIn(" 0 new)", out)

    def test_a_campaign_resumes_where_it_stopped(self):
        if shutil.which("7zz") is None:
            self.skipTest("7zz is not installed")
        p, state = self.drive("* * * *\t0\tall\n", cases=50)
        self.assertEqual(p.returncode, 0, p.stdout)
        p, _ = self.drive("* * * *\t0\tall\n", cases=100)
        out = p.stdout.decode("latin-1")
        self.assertIn("resuming, 2 batches done before", out)
        self.assertRegex(out, r"readerfuzz: 100 cases")


if __name__ == "__main__":
    unittest.main()
