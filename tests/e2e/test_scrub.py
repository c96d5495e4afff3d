"""End to end: escape sequences removed from file comments and the archive comment in place,
chunk by chunk, with every length, offset and time stamp of the archive kept."""

import unittest

from harness import (BANNER, Entry, ScratchTest, assert_times_kept, assert_unchanged_except,
                     build_zip, central_header, corpus_file, end_record, local_header,
                     read_keeping_times, report, run, write_file)

ESC = b"\x1b"
TERMINATORS = b"ABCDHJKRfhmnpsu"
LEVEL = {"none": 1, "valid": 2, "ansi": 3, "remap": 5}


def blanks(n):
    return b" " * n


# One comment each, as it stands in the archive and as it must come out. The last column is
# the report's outcome; "valid" means no byte was changed.
SINGLE_COMMENTS = [
    ("erase screen alone", b"\x1b[2J", blanks(4), "ansi"),
    ("colours around text", b"Hello \x1b[1;31mRED\x1b[0m end", b"Hello RED end" + blanks(11), "ansi"),
    ("keyboard reassignment", b'\x1b[0;68;"dir /p";13p', blanks(19), "remap"),
    ("terminator inside quotes is passed over", b'a\x1b["p"mb', b"ab" + blanks(6), "ansi"),
    ("a double quote does not close an apostrophe", b"x\x1b['\"p", b"x" + blanks(5), "ansi"),
    ("an apostrophe inside double quotes", b'hi\x1b[0;68;"don\'t del";13p', b"hi" + blanks(22),
     "remap"),
    ("one apostrophe inside double quotes", b'hi\x1b[0;68;"it\'s";13p', b"hi" + blanks(17), "remap"),
    ("the quoted string ends at its own quote", b'\x1b[0;68;"don\'t"pOK', b"OK" + blanks(15),
     "remap"),
    ("capital P and small l end nothing", b"\x1b[?25lP;1hz", b"z" + blanks(10), "ansi"),
    ("NUL, CR LF and Ctrl-Z inside a sequence", b"A\x1b[1\x00\r\n\x1a;2mB", b"AB" + blanks(10), "ansi"),
    ("bytes above 127 inside a sequence", b"\x1b[\xff\x80s\xe9", b"\xe9" + blanks(5), "ansi"),
    ("ESC before a removed sequence makes a new one", b"\x1b\x1b[5m[2Jz", b"z" + blanks(8), "ansi"),
    ("several sequences, search restarts at the start",
     b'\x1b[1m\x1b[0;59;"x"p\x1b[0m', blanks(19), "remap"),
    ("no terminator: blanked to the end, still reported", b"ok\x1b[1;3", b"ok" + blanks(5), "ansi"),
    ("quote left open hides the terminator", b'\x1b["\x1b[m', blanks(6), "ansi"),
    ("ESC and [ apart are no introducer; a final ESC is blanked", b"\x1bX[1m \x1b", b"\x1bX[1m  ",
     "ansi"),
    ("CR between ESC and [ still introduces", b'\x1b\r[0;68;"del *.*";13pok', b"ok" + blanks(21),
     "remap"),
    ("NUL, DEL and BEL between ESC and [", b"\x1b\x00\x7f\x07[1mA", b"A" + blanks(7), "ansi"),
    ("CAN ends the introducer", b"\x1b\x18[1mA", b"\x1b\x18[1mA", "valid"),
    ("an ESC and a run holding a NUL are blanked", b"a\x1b\r\x00b", b"a" + blanks(3) + b"b", "ansi"),
    ("introducer as the last two bytes", b"tail\x1b[", b"tail" + blanks(2), "ansi"),
]


def one_comment_archive(comment):
    return build_zip([Entry(b"README.TXT", b"read me\r\n", comment=comment)])


class ScrubTest(ScratchTest):
    def put(self, relpath, data, **kw):
        path = self.dir / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        return write_file(path, data, **kw)

    def scrub(self, name, data, args=("/E",)):
        """Runs over a fresh copy of data named name; gives the result and the bytes after,
        having checked that the archive kept its times."""
        path = self.put(name, data)
        r = run(list(args) + [name], self.dir)
        assert_times_kept(self, path)
        return r, read_keeping_times(path)

    def assertCleaned(self, before, after, ranges):
        """Only the given comment ranges differ; ranges are (offset, cleaned bytes)."""
        assert_unchanged_except(self, before, after, [(off, len(text)) for off, text in ranges])
        for off, text in ranges:
            self.assertEqual(after[off:off + len(text)], text, "comment at %d" % off)


class SequencesInOneComment(ScrubTest):
    def test_each_comment_comes_out_cleaned(self):
        for desc, comment, cleaned, outcome in SINGLE_COMMENTS:
            with self.subTest(desc):
                self.assertEqual(len(comment), len(cleaned), "bad table row")
                z = one_comment_archive(comment)
                r, after = self.scrub("ONE.ZIP", z.data)
                self.assertEqual(r.stdout, BANNER + report("ONE.ZIP", 1, outcome))
                self.assertEqual(r.code, LEVEL[outcome])
                self.assertCleaned(z.data, after, [(z.comment_offsets[0], cleaned)])

    def test_every_byte_value_after_the_introducer(self):
        # Each comment is ESC [ c m X m: a terminator c ends the sequence at once, a quote
        # hides both m's, anything else lets the first m end it.
        for low, high in [(0, 128), (128, 256)]:
            with self.subTest(bytes_from=low):
                entries, expected = [], []
                for c in range(low, high):
                    entries.append(Entry(b"B%03d" % c, comment=b"\x1b[" + bytes([c]) + b"mXm"))
                    if c in TERMINATORS:
                        expected.append(b"mXm" + blanks(3))
                    elif c in b"'\"":
                        expected.append(blanks(6))
                    else:
                        expected.append(b"Xm" + blanks(4))
                z = build_zip(entries)
                r, after = self.scrub("BYTES.ZIP", z.data)
                outcome = "remap" if low == 0 else "ansi"   # p is 0x70
                self.assertEqual(r.stdout, BANNER + report("BYTES.ZIP", high - low, outcome))
                self.assertEqual(r.code, LEVEL[outcome])
                self.assertCleaned(z.data, after, list(zip(z.comment_offsets, expected)))

    def test_each_terminator_ends_a_sequence(self):
        for t in TERMINATORS:
            with self.subTest(terminator=chr(t)):
                z = build_zip([Entry(b"T.TXT", comment=b"\x1b[7" + bytes([t]) + b"!")],
                              archive_comment=b"<\x1b[7" + bytes([t]) + b">")
                r, after = self.scrub("TERM.ZIP", z.data)
                outcome = "remap" if t == ord("p") else "ansi"
                self.assertEqual(r.stdout, BANNER + report("TERM.ZIP", 1, outcome))
                self.assertEqual(r.code, LEVEL[outcome])
                self.assertCleaned(z.data, after, [(z.comment_offsets[0], b"!" + blanks(4)),
                                                   (z.archive_comment_offset, b"<>" + blanks(4))])


class WholeArchives(ScrubTest):
    """Archives whose entry comments and archive comment carry sequences between quotes,
    NUL bytes and CR LF line ends."""

    def cases(self):
        ansi_entries = [
            Entry(b"FIRST.TXT", b"first file\r\n", comment=b'Say "\x1b[1mhi\x1b[0m"\r\n\x00x'),
            Entry(b"SECOND.TXT", b"\x1b[2J is data, not comment\r\n"),
            Entry(b"THIRD.TXT", b"third", comment=b"\x1b[s\x00\x1b[u\r\n"),
        ]
        ansi_cleaned = [b'Say "hi"\r\n\x00x' + blanks(8), b"\x00\r\n" + blanks(6)]
        remap_entries = [
            Entry(b"GAME.EXE", b"MZ" + bytes(range(256)), comment=b"Line1\r\n\x1b[0;\"A q; m p\";13p\x00tail\r\n"),
            Entry(b"DOC.TXT", b"doc", comment=b"plain 'quoted' text\r\n"),
        ]
        remap_cleaned = [b"Line1\r\n\x00tail\r\n" + blanks(18)]
        return [
            ("ansi", build_zip(ansi_entries, archive_comment=b"\x1b[2J\r\nWelcome!\r\n\x00\x1b[K"),
             ansi_cleaned + [b"\r\nWelcome!\r\n\x00" + blanks(7)], [0, 2]),
            ("remap", build_zip(remap_entries, archive_comment=b"\x1b[1;1H\x1b[0;0;\"\x1b\"p"),
             remap_cleaned + [blanks(len(b"\x1b[1;1H\x1b[0;0;\"\x1b\"p"))], [0]),
        ]

    def test_cleaned_in_place_then_left_alone(self):
        for outcome, z, cleaned, commented in self.cases():
            offsets = [z.comment_offsets[i] for i in commented] + [z.archive_comment_offset]
            ranges = list(zip(offsets, cleaned))
            count = len(z.comment_offsets)
            for args, code in [((), 0), (("/E",), LEVEL[outcome])]:
                with self.subTest(outcome=outcome, args=args):
                    r, after = self.scrub("SHOW.ZIP", z.data, args)
                    self.assertEqual(r.stdout, BANNER + report("SHOW.ZIP", count, outcome))
                    self.assertEqual(r.code, code)
                    self.assertCleaned(z.data, after, ranges)
            with self.subTest(outcome=outcome, run="second"):
                # The cleaned archive holds comments but nothing to remove.
                path = self.dir / "SHOW.ZIP"
                r = run(["/E", "SHOW.ZIP"], self.dir)
                self.assertEqual(r.stdout, BANNER + report("SHOW.ZIP", count, "valid"))
                self.assertEqual(r.code, 2)
                assert_times_kept(self, path)
                self.assertEqual(read_keeping_times(path), after)

    def test_sequences_outside_comments_are_left_alone(self):
        # Extra fields other than shown texts and file data are passed over, never scanned.
        z = build_zip([Entry(b"CLS.TXT", b'\x1b[0;68;"dir";13p', extra=b"\x1b[0m\x1b[s"),
                       Entry(b"OK.TXT", b"ok", comment=b"no sequence here")])
        r, after = self.scrub("DATA.ZIP", z.data)
        self.assertEqual(r.stdout, BANNER + report("DATA.ZIP", 2, "valid"))
        self.assertEqual(r.code, 2)
        self.assertEqual(after, z.data)

    def test_a_name_holding_esc_makes_the_archive_bad(self):
        # Readers print names raw and a name cannot be blanked: bad, comments cleaned.
        for switches in ([], ["/M"]):
            with self.subTest(switches=switches):
                z = build_zip([Entry(b"\x1b[2J.TXT", b"data", comment=b"\x1b[1mhi"),
                               Entry(b"OK.TXT", b"ok")])
                r, after = self.scrub("NAME.ZIP", z.data, ["/E"] + switches)
                self.assertEqual(r.stdout, BANNER + report("NAME.ZIP", 2, "bad"))
                self.assertEqual(r.code, 6)
                self.assertCleaned(z.data, after, [(z.comment_offsets[0], b"hi" + b" " * 4)])

    def test_outcome_over_several_comments(self):
        remap, ansi, cut = b"\x1b[0;27;0;13p", b"\x1b[32m", b"\x1b[0;27"
        cases = [
            ("remap first, plain second", [remap, ansi], b"", "remap"),
            ("plain first, remap second", [ansi, remap], b"", "remap"),
            ("plain entries, remap in the archive comment", [ansi, ansi], remap, "remap"),
            ("remap entry, plain archive comment", [remap, b""], ansi, "remap"),
            ("plain only in the last of three", [b"ok", b"", ansi], b"", "ansi"),
            ("unterminated only", [cut, b"fine"], b"", "ansi"),
            ("unterminated beside a plain one", [cut, ansi], b"", "ansi"),
        ]
        for desc, comments, archive_comment, outcome in cases:
            with self.subTest(desc):
                z = build_zip([Entry(b"E%d" % i, b"d", comment=c) for i, c in enumerate(comments)],
                              archive_comment=archive_comment)
                r, after = self.scrub("MANY.ZIP", z.data)
                self.assertEqual(r.stdout, BANNER + report("MANY.ZIP", len(comments), outcome))
                self.assertEqual(r.code, LEVEL[outcome])
                ranges = [(off, blanks(len(c))) for off, c in zip(z.comment_offsets, comments)
                          if c.startswith(ESC)]
                ranges += [(z.archive_comment_offset, blanks(len(archive_comment)))]
                self.assertCleaned(z.data, after, ranges)


class Chunks(ScrubTest):
    """A comment is read, cleaned and written back 255 bytes at a time; a sequence, or an
    unfinished introducer, goes on from one chunk into the next of the same comment."""

    def test_long_comments(self):
        chunk3 = b"\x1b[0;68;\"dir\";13p" + b"D" * 73          # 89 bytes
        cases = [
            ("255 bytes, sequence ends the only chunk",
             b"." * 251 + b"\x1b[2J", b"." * 251 + blanks(4), "ansi"),
            ("256 bytes, terminator is the first byte of chunk two",
             b"." * 251 + b"\x1b[2;" + b"J", b"." * 251 + blanks(5), "ansi"),
            ("an introducer split by the boundary",
             b"x" * 254 + b"\x1b" + b'[0;68;"del *.*";13p' + b"and some text",
             b"x" * 254 + blanks(1) + b"and some text" + blanks(19), "remap"),
            ("three chunks, sequences in the first and last, one cut at the boundary",
             b"A" * 10 + b"\x1b[5m" + b"B" * 236 + b"\x1b[1;3" + b"2mXYZ" + b"C" * 250 + chunk3 + b"!",
             b"A" * 10 + b"B" * 236 + blanks(9) + b"XYZ" + b"C" * 250 + blanks(2) + b"D" * 73 + b"!"
             + blanks(16),
             "remap"),
            ("a remap cut by the boundary is still a remap",
             b"." * 248 + b"\x1b[0;68;" + b"13p" + b"." * 45, b"." * 248 + blanks(7) + b"." * 45 + blanks(3),
             "remap"),
        ]
        for desc, comment, cleaned, outcome in cases:
            with self.subTest(desc):
                self.assertEqual(len(comment), len(cleaned), "bad table row")
                for where in ("file comment", "archive comment"):
                    if where == "file comment":
                        z = one_comment_archive(comment)
                        offset = z.comment_offsets[0]
                    else:
                        z = build_zip([Entry(b"X.TXT", b"x")], archive_comment=comment)
                        offset = z.archive_comment_offset
                    r, after = self.scrub("LONG.ZIP", z.data)
                    self.assertEqual(r.stdout, BANNER + report("LONG.ZIP", 1, outcome), where)
                    self.assertEqual(r.code, LEVEL[outcome], where)
                    self.assertCleaned(z.data, after, [(offset, cleaned)])

    def test_largest_comment_of_a_real_archive(self):
        # 65535 bytes of "a" written by another tool: 257 chunks of 255 exactly.
        source = corpus_file(self, "rubyzip/max_length_file_comment.zip")
        data = bytearray(source.read_bytes())
        start = len(data) - 65535
        self.assertEqual(data[start - 2:start], b"\xff\xff", "the corpus file is not the expected one")
        expected = bytearray(data)

        def place(offset, text, cleaned):
            data[start + offset:start + offset + len(text)] = text
            expected[start + offset:start + offset + len(cleaned)] = cleaned

        place(10, b"\x1b[1;33m", b"a" * 238 + blanks(7))                   # inside chunk 0
        place(25497, b"\x1b[0;68;13p", blanks(3) + b"a" * 248 + blanks(7))  # cut at chunk 99/100
        place(65532, b"\x1b[s", blanks(3))                                  # the last 3 bytes
        r, after = self.scrub("MAXCMT.ZIP", bytes(data))
        self.assertEqual(r.stdout, BANNER + report("MAXCMT.ZIP", 1, "remap"))
        self.assertEqual(r.code, 5)
        self.assertEqual(len(after), len(data))
        self.assertEqual(after[:start], bytes(data[:start]))
        diff = [i - start for i in range(start, len(data)) if after[i] != expected[i]]
        self.assertEqual(diff, [], "comment bytes wrong at these offsets")

    def test_archive_comment_running_past_the_end(self):
        # The end record claims 300 bytes of comment; 7 are there. They are cleaned and
        # written back as 7 bytes, and the file does not grow; but a reader would fill the
        # rest of such a comment from elsewhere, so the archive is bad.
        entry = Entry(b"CUT.TXT", b"cut")
        head = local_header(entry) + entry.data
        cd = central_header(entry, 0)
        present = b"\x1b[1mHi!"
        data = head + cd + end_record(1, len(cd), len(head), comment_length=300) + present
        r, after = self.scrub("CUT.ZIP", data)
        self.assertEqual(r.stdout, BANNER + report("CUT.ZIP", 1, "bad"))
        self.assertEqual(r.code, 6)
        self.assertCleaned(data, after, [(len(data) - 7, b"Hi!" + blanks(4))])

    def test_file_comment_running_past_the_end(self):
        # The comment is cleaned; the walk then finds no record behind it: a bad archive,
        # whose changes stay.
        entry = Entry(b"CUT.TXT", b"cut")
        head = local_header(entry) + entry.data
        remap = b"\x1b[0;68;\"x\";13p"
        data = head + central_header(entry, 0, comment_length=1000) + remap
        r, after = self.scrub("CUTF.ZIP", data)
        self.assertEqual(r.stdout, BANNER + report("CUTF.ZIP", 0, "bad"))
        self.assertEqual(r.code, 6)
        self.assertCleaned(data, after, [(len(data) - len(remap), blanks(len(remap)))])

    def test_end_record_in_the_last_bytes_of_a_large_archive(self):
        # An archive larger than one read window whose last file comment ends in an end
        # record of an empty archive, just before the real one: the search for another end
        # record readers could take reaches the file's very last bytes, so it is bad, with
        # either walk.
        entry = Entry(b"BIG.TXT", b"x" * 70000, comment=b"c" + end_record(0, 0, 0))
        data = build_zip([entry]).data
        self.assertEqual(data.rfind(b"PK\x05\x06"), len(data) - 22)
        self.assertEqual(data.rfind(b"PK\x05\x06", 0, len(data) - 22), len(data) - 44)
        for args in (["/E"], ["/E", "/M"]):
            with self.subTest(args=args):
                r, after = self.scrub("BIG.ZIP", data, args)
                self.assertEqual(r.stdout, BANNER + report("BIG.ZIP", 1, "bad"))
                self.assertEqual(r.code, 6)
                self.assertEqual(after, data)


class RealArchives(ScrubTest):
    """Archives from other tools, with sequences put into their comments in place."""

    def corpus(self, relpath):
        return corpus_file(self, relpath).read_bytes()

    def test_comments_of_a_real_archive(self):
        data = self.corpus("libzip/testcomment.zip")
        # Three file comments and a CR LF archive comment, at these offsets and lengths.
        layout = [(450, b"First one had no comment."), (539, b"Third one."), (613, b"Last."),
                  (640, b"This is the archive comment for the file.\r\n\r\nLong.\r\n\r\nLonger.\r\n")]
        for off, text in layout:
            self.assertEqual(data[off:off + len(text)], text, "the corpus file is not the expected one")
        with self.subTest("untouched comments are valid"):
            r, after = self.scrub("TESTCMT.ZIP", data)
            self.assertEqual(r.stdout, BANNER + report("TESTCMT.ZIP", 4, "valid"))
            self.assertEqual(r.code, 2)
            self.assertEqual(after, data)
        changed = bytearray(data)
        changed[450:475] = b"First \x1b[7mone\x1b[m no more."
        changed[613:618] = b"\x1b[2J\x00"
        changed[640 + 43:640 + 43 + 6] = b"\x1b[0;\"x"     # the quote hides the rest: cut
        with self.subTest("sequences put in"):
            r, after = self.scrub("TESTCMT.ZIP", bytes(changed))
            self.assertEqual(r.stdout, BANNER + report("TESTCMT.ZIP", 4, "ansi"))
            self.assertEqual(r.code, 3)
            self.assertCleaned(bytes(changed), after, [
                (450, b"First one no more." + blanks(7)),
                (613, b"\x00" + blanks(4)),
                (640, b"This is the archive comment for the file.\r\n" + blanks(20))])

    def test_escape_bytes_in_names_make_the_archive_bad(self):
        # Sixteen names made of every byte value (ESC among them) and one UTF-8 comment.
        data = self.corpus("libzip/test-cp437-comment-utf-8.zip")
        r, after = self.scrub("CP437.ZIP", data)
        self.assertEqual(r.stdout, BANNER + report("CP437.ZIP", 16, "bad"))
        self.assertEqual(r.code, 6)
        self.assertEqual(after, data)


if __name__ == "__main__":
    unittest.main()
