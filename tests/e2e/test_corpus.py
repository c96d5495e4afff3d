"""Real archives written by other tools, run through pelmorix /N /E one at a time.

Each archive of the shared corpus is copied to a scratch folder and cleaned there alone.
Its report line and exit code must match corpus_golden.tsv, a table worked out by hand
from what the forward walk has to do with that file. Whatever the report, the archive must
keep its size and its times to the nanosecond, and no byte may change outside its
comments and the attribute fields of MS-DOS entries. Where those may change, the test
knows what they must become: the comment ranges, attribute fields and cleaned chunks come
from the walk below, written for this test from the record layouts alone.
"""

import os
import struct
import unittest
from dataclasses import dataclass, field
from pathlib import Path

import harness
from harness import BANNER, NOTICE, CRLF

GOLDEN = Path(__file__).resolve().parent / "corpus_golden.tsv"

LOCAL_SIG = 0x04034B50
CENTRAL_SIG = 0x02014B50
END_SIG = 0x06054B50
LARGEST_POSITION = 0xFFFFFFFF

CHUNK = 255
TERMINATORS = frozenset(b"ABCDHJKRfhmnpsu")
QUOTES = (0x22, 0x27)
# Controls a terminal passes over between ESC and [ while it still begins the sequence.
RUN = frozenset(list(range(0x00, 0x18)) + [0x19, 0x1C, 0x1D, 0x1E, 0x1F, 0x7F])


@dataclass
class Walk:
    """What a forward walk from offset 0 meets in an archive."""
    ending: str = "bad"                  # "end" (end record reached) or "bad"
    why: str = ""                        # what ended it, for failure messages
    entries: int = 0                     # central directory file headers met
    comments: list = field(default_factory=list)   # (offset, length) of every nonzero comment,
                                                   # and of extra-field text readers show
    attributes: list = field(default_factory=list) # (offset of the 4-byte field, host byte)


def u16(b, i):
    return struct.unpack_from("<H", b, i)[0]


def u32(b, i):
    return struct.unpack_from("<I", b, i)[0]


def walk(data):
    """Walk the records as the program must: each record where the previous one ends,
    fixed parts only, lengths unsigned, positions capped at the largest 32-bit value."""
    w = Walk()
    size = len(data)
    pos = 0

    def bad(why):
        w.ending, w.why = "bad", why
        return w

    while True:
        if pos + 4 > size:
            return bad("fewer than 4 bytes for a signature at %d" % pos)
        sig = u32(data, pos)
        start = pos
        pos += 4
        if sig == LOCAL_SIG:
            if pos + 26 > size:
                return bad("local header at %d cut short" % start)
            csize, nlen, xlen = u32(data, start + 18), u16(data, start + 26), u16(data, start + 28)
            pos = min(start + 30 + nlen + xlen + csize, LARGEST_POSITION)
        elif sig == CENTRAL_SIG:
            w.entries += 1
            if pos + 34 > size:
                return bad("central header at %d cut short" % start)
            host = data[start + 5]
            nlen, xlen, clen = u16(data, start + 28), u16(data, start + 30), u16(data, start + 32)
            if start + 46 > size:
                return bad("central header at %d cut short in its attributes" % start)
            w.attributes.append((start + 38, host))
            extra = start + 46 + nlen
            w.comments += extra_text(data, extra, min(extra + xlen, size))
            pos = min(start + 46 + nlen + xlen, LARGEST_POSITION)
            if clen:
                w.comments.append((pos, clen))
                # The scrubber leaves the file behind the last comment byte present.
                pos += max(0, min(clen, size - pos))
        elif sig == END_SIG:
            if pos + 18 > size:
                return bad("end record at %d cut short" % start)
            clen = u16(data, start + 20)
            if clen:
                w.comments.append((start + 22, clen))
            w.ending = "end"
            return w
        else:
            return bad("signature %08x at %d" % (sig, start))


def extra_text(data, at, end):
    """(offset, length) of the extra-field spans readers show as text."""
    spans = []
    while at + 4 <= end:
        tag, size = u16(data, at), min(u16(data, at + 2), end - at - 4)
        body = data[at + 4:at + 4 + size]
        if tag == 0x6375 and size > 5:
            spans.append((at + 9, size - 5))
        elif tag == 0xFB4A and size:
            spans.append((at + 4, min(4, size)))
        elif tag in (0x2605, 0x2705) and size >= 5 and body[:4] == b"ZPIT" and body[4] and size >= body[4] + 13:
            spans.append((at + 9, body[4]))
        elif tag == 0x4D49 and size >= 16 and body[:4] == b"VMSV":
            spans.append((at + 16, 4))
        at += 4 + size
    return spans


def find_introducer(text, start=0):
    """(position of ESC, position of [) of the first introducer, or None."""
    for p in range(start, len(text)):
        if text[p] == 0x1B:
            q = p + 1
            while q < len(text) and text[q] in RUN:
                q += 1
            if q < len(text) and text[q] == ord("["):
                return p, q
    return None


def remove_sequence(text, p, scan, quoted):
    """Removes text[p..terminator], the body searched from scan; (terminator or None, quoted)."""
    for i in range(scan, len(text)):
        c = text[i]
        if not quoted and c in TERMINATORS:
            del text[p:i + 1]
            text += b" " * (i + 1 - p)
            return c, quoted
        if c in QUOTES:
            quoted = not quoted
    text[p:] = b" " * (len(text) - p)
    return None, quoted


def scrub_chunk(chunk, carry=None):
    """(cleaned chunk, outcome 0/1/2, changed, carry for the next chunk of the comment);
    carry is None, ("in", quoted) inside a sequence, or ("esc",) after an unfinished one."""
    text = bytearray(chunk)
    outcome, changed = 0, False
    raise_by = lambda t: max(outcome, 0 if t is None else 2 if t == ord("p") else 1)
    if not text:
        return bytes(text), outcome, changed, carry
    if carry and carry[0] == "in":
        changed = True
        t, quoted = remove_sequence(text, 0, 0, carry[1])
        if t is None:
            return bytes(text), outcome, changed, ("in", quoted)
        outcome, carry = raise_by(t), None
    elif carry:
        q = 0
        while q < len(text) and text[q] in RUN:
            q += 1
        if q == len(text):
            return bytes(text), outcome, changed, carry
        carry = None
        if text[q] == ord("["):
            changed = True
            t, quoted = remove_sequence(text, 0, q + 1, False)
            if t is None:
                return bytes(text), outcome, changed, ("in", quoted)
            outcome = raise_by(t)
    while True:
        found = find_introducer(text)
        if found is None:
            break
        changed = True
        t, quoted = remove_sequence(text, found[0], found[1] + 1, False)
        if t is None:
            carry = ("in", quoted)
            break
        outcome = raise_by(t)
    tail = len(text)
    while tail and text[tail - 1] in RUN:
        tail -= 1
    if tail and text[tail - 1] == 0x1B:
        text[tail - 1:] = b" " * (len(text) - tail + 1)
        changed, carry = True, ("esc",)
    for p in range(len(text)):
        if text[p] == 0x1B:
            q = p + 1
            while q < len(text) and text[q] in RUN:
                q += 1
            if 0 in text[p + 1:q]:
                text[p:q] = b" " * (q - p)
                changed = True
    return bytes(text), outcome, changed, carry


def expected_result(data, w):
    """(archive after /N, outcome, attributes reset) as the walk and the scrub must leave it."""
    out = bytearray(data)
    outcome, reset = 0, False
    for offset, host in w.attributes:
        if host == 0 and out[offset] & 0x07:
            out[offset] &= ~0x07
            reset = True
    for start, length in w.comments:
        at, remaining, carry = start, length, None
        while remaining > 0:
            requested = min(CHUNK, remaining)
            remaining -= requested
            chunk = bytes(out[at:at + requested])
            cleaned, got, changed, carry = scrub_chunk(chunk, carry)
            outcome = max(outcome, got)
            if changed:
                out[at:at + len(chunk)] = cleaned
            at += len(chunk)
    return bytes(out), outcome, reset


def assert_same_bytes(test, got, expected, what):
    """Equal bytes, or a failure naming the first offset that differs (not a dump)."""
    if got == expected:
        return
    test.assertEqual(len(got), len(expected), "%s has the wrong size" % what)
    first = next(i for i in range(len(got)) if got[i] != expected[i])
    test.fail("%s differs at offset %d: %02x, expected %02x"
              % (what, first, got[first], expected[first]))


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def load_golden():
    rows = {}
    for number, line in enumerate(GOLDEN.read_text(encoding="ascii").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        cols = line.split("\t")
        if len(cols) != 4:
            raise AssertionError("%s:%d: expected 4 tab-separated columns" % (GOLDEN, number))
        path, code, report, _reason = cols
        rows[path] = (int(code), unescape(report))
    return rows


def spec_for(name):
    """A spec that finds exactly this file: a name without a dot would get .ZIP added,
    so it is given with a trailing dot, which matches only names without one."""
    return name if "." in name else name + "."


def corpus_files():
    root = harness.CORPUS_DIR
    manifest = root / "MANIFEST.tsv"
    lines = manifest.read_text(encoding="utf-8").splitlines()[1:]
    return [line.split("\t")[0] for line in lines if line.strip()]


@harness.needs_corpus
class CorpusTest(unittest.TestCase):
    def test_golden_table_covers_the_corpus(self):
        golden = load_golden()
        files = corpus_files()
        self.assertEqual(sorted(golden), sorted(files),
                         "corpus_golden.tsv and the corpus manifest name different files")

    def test_every_archive(self):
        golden = load_golden()
        for rel in corpus_files():
            with self.subTest(archive=rel):
                self.check_archive(rel, *golden[rel])

    def check_archive(self, rel, code, line):
        source = harness.CORPUS_DIR / rel
        original = source.read_bytes()
        name = Path(rel).name
        with harness.Scratch() as s:
            target = harness.write_file(s.dir / name, original)
            times = harness.stat_times(target)
            result = harness.run(["/N", "/E", spec_for(name)], cwd=s.dir, timeout=60)
            after_times = harness.stat_times(target)
            after = target.read_bytes()
            left = sorted(os.listdir(s.dir))

        self.assertEqual(result.stdout, BANNER + NOTICE(True, True, True) + line + CRLF)
        self.assertEqual(result.code, code)
        self.assertEqual(after_times, times, "the archive's times moved")
        self.assertEqual(left, [name], "the run left other files behind")

        w = walk(original)
        allowed = [(off, 1) for off, host in w.attributes if host == 0]
        allowed += [(start, length) for start, length in w.comments]
        harness.assert_unchanged_except(self, original, after, allowed)
        expected, _outcome, _reset = expected_result(original, w)
        assert_same_bytes(self, after, expected, "the cleaned archive")

    def test_cleaning_twice_changes_nothing_more(self):
        # An archive the program cleaned must come through a second run byte for byte:
        # what it wrote holds no sequence and no attribute bit it would clear.
        changed = []
        for rel in corpus_files():
            original = (harness.CORPUS_DIR / rel).read_bytes()
            cleaned, _, _ = expected_result(original, walk(original))
            if cleaned != original:
                changed.append((rel, cleaned))
        self.assertTrue(changed, "the corpus no longer holds an archive that gets cleaned")
        for rel, cleaned in changed:
            name = Path(rel).name
            with self.subTest(archive=rel), harness.Scratch() as s:
                target = harness.write_file(s.dir / name, cleaned)
                harness.run(["/N", "/E", spec_for(name)], cwd=s.dir, timeout=60)
                assert_same_bytes(self, target.read_bytes(), cleaned, "the archive cleaned again")


class ModelTest(unittest.TestCase):
    """The walk and scrub above are the yardstick for the corpus; check them on cases
    whose answer is known without them."""

    def test_scrub_examples(self):
        esc, dq = b"\x1b", b'"'
        cases = [
            (b"AB" + esc + b"[1;33mCD", b"ABCD" + b" " * 7, 1),
            (esc + b"[0;68;" + dq + b"dir /p" + dq + b";13p", b" " * 19, 2),
            (b"A" + esc + b"[2J" + esc + b"[0;59;" + dq + b"CLS" + dq + b";13pB", b"AB" + b" " * 20, 2),
            (esc + b"[2lHello", b"ello" + b" " * 5, 1),
            (b"Hi" + esc + b"[1;3", b"Hi" + b" " * 5, 0),
            (esc + b"[0;68;" + dq + b"don't" + dq + b"pOK", b" " * 17, 0),
            (esc + b"c" + esc + b"Xtext", esc + b"c" + esc + b"Xtext", 0),
            (esc + esc + b"[1m[X", b" " * 7, 1),
            (b"x" + esc + b"\r[0;68;13p!", b"x!" + b" " * 11, 2),
            (b"a" + esc + b"\x00b", b"a  b", 0),
            (b"ab" + esc, b"ab ", 0),
        ]
        for before, after, outcome in cases:
            with self.subTest(chunk=before):
                self.assertEqual(scrub_chunk(before)[:2], (after, outcome))

    def test_scrub_carries_across_chunks(self):
        esc = b"\x1b"
        first, _, changed, carry = scrub_chunk(b"x" * 254 + esc)
        self.assertEqual((first, changed, carry), (b"x" * 254 + b" ", True, ("esc",)))
        second, outcome, changed, carry = scrub_chunk(b'[0;68;"a";13pok', carry)
        self.assertEqual((second, outcome, changed, carry), (b"ok" + b" " * 13, 2, True, None))
        first, _, _, carry = scrub_chunk(b"q" * 251 + esc + b"[1;")
        self.assertEqual(carry, ("in", False))
        self.assertEqual(scrub_chunk(b"33mqq", carry)[:2], (b"qq   ", 1))

    def test_walk_of_a_built_archive(self):
        z = harness.build_zip([harness.Entry(b"A.TXT", b"x", attr=0x27),
                               harness.Entry(b"B.TXT", b"yy", comment=b"c" * 25, host=3, attr=0x27)],
                              archive_comment=b"hello")
        w = walk(z.data)
        self.assertEqual((w.ending, w.entries), ("end", 2))
        self.assertEqual(w.comments, [(z.comment_offsets[1], 25), (z.archive_comment_offset, 5)])
        self.assertEqual(w.attributes, [(z.attr_offsets[0], 0), (z.attr_offsets[1], 3)])
        cleaned, _, reset = expected_result(z.data, w)
        self.assertTrue(reset)
        self.assertEqual(cleaned[z.attr_offsets[0]], 0x20)
        self.assertEqual(cleaned[z.attr_offsets[1]], 0x27)

    def test_walk_stops_where_the_records_do(self):
        z = harness.build_zip([harness.Entry(b"A.TXT", b"x")])
        cases = [
            (b"", "bad"),
            (z.data[:3], "bad"),
            (b"MZ" + z.data, "bad"),
            (z.data[:z.cd_offset + 20], "bad"),
            (z.data[:-1], "bad"),
            (z.data, "end"),
            (struct.pack("<I", 0x06064B50) + z.data, "bad"),
        ]
        for data, ending in cases:
            with self.subTest(size=len(data)):
                self.assertEqual(walk(data).ending, ending)


if __name__ == "__main__":
    unittest.main()
