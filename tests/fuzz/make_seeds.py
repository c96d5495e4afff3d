"""Writes the hand-made fuzz seeds into seeds/made/: small archives that reach every path of
the walk and the scrub (stops, cut records, sequences across chunk edges, attribute bits).
The other folders of seeds/ hold a few small archives of other tools, each with its licence.
Run it again after changing a case: python3 tests/fuzz/make_seeds.py"""

import struct
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from harness import Entry, build_zip, central_header, end_record, local_header  # noqa: E402
from test_reader_walk import zip64_archive  # noqa: E402

ESC = b"\x1b"
REMAP = ESC + b'[0;68;"dir /p";13p'


def seeds():
    yield "plain", build_zip([Entry(b"A.TXT", b"hello"), Entry(b"B.TXT", b"world")]).data
    yield "remap_in_file_comment", build_zip(
        [Entry(b"NEW.TXT", b"x", attr=0x27), Entry(b"B.TXT", b"y", comment=b"Hi " + REMAP + b" there")]).data
    yield "ansi_and_remap_in_archive_comment", build_zip(
        [Entry(b"A.TXT", b"a")],
        archive_comment=b"A" + ESC + b"[2J" + ESC + b'[0;59;"CLS";13pB' + ESC + b"[1;33mC").data
    comment = bytearray(b"c" * 300)
    comment[252:259] = ESC + b"[1;33m"
    yield "sequence_across_chunk_edge", build_zip([Entry(b"A.TXT", b"a", comment=bytes(comment))]).data
    comment = bytearray(b"d" * 300)
    comment[254:256] = ESC + b"["
    yield "introducer_split_by_chunk_edge", build_zip([], archive_comment=bytes(comment)).data
    many = (b"x" + ESC + b"[m" + ESC + ESC + b"[1m[X" + ESC + b"[0;68;\"don't\"pOK") * 20
    yield "many_sequences_511", build_zip([Entry(b"A.TXT", b"a", comment=many[:511].ljust(511, b"."))]).data
    z = build_zip([Entry(b"A.TXT", b"a")])
    yield "archive_comment_past_end", z.data[:-2] + struct.pack("<H", 300) + b"ab" + ESC + b"[mcd"
    z = build_zip([Entry(b"A.TXT", b"a", comment=b"q" + (ESC + b"[5m") * 10, attr=0x23)])
    yield "file_comment_past_end", z.data[:z.comment_offsets[0] + 9]
    z = build_zip([Entry(b"A.TXT", b"a", attr=0x27), Entry(b"B.TXT", b"b", attr=0x27)])
    yield "cut_inside_attributes", z.data[:z.central_offsets[1] + 40]
    yield "end_record_cut", z.data[:z.eocd_offset + 15]
    yield "end_record_only", end_record(0, 0, 0)
    yield "unix_host_keeps_bits", build_zip(
        [Entry(b"A.TXT", b"a", host=3, attr=0x27, comment=ESC + b"[2lHello"),
         Entry(b"B.TXT", b"b", host=0, attr=0x81B40027)]).data
    yield "three_comments", build_zip(
        [Entry(b"A.TXT", b"a", comment=ESC + b"[1m" + REMAP + ESC + b"[0m"),
         Entry(b"B.TXT", b"b", comment=b"a\x00b" + ESC + b"[5mc")],
        archive_comment=b"end " + ESC + b"[s" + ESC + b"cX").data
    yield "ctrl_z_in_comment", build_zip(
        [Entry(b"A.TXT", b"a", comment=b"one\x1a\r\n" + ESC + b"[m\x1a\x1a")],
        archive_comment=ESC + b"[K\x1a").data
    dd = Entry(b"DD.TXT", b"streamed", flags=8)
    yield "data_descriptor", local_header(dd, compressed_size=0) + dd.data + b"PK\x07\x08" + b"\0" * 12
    yield "zip64_end_record", build_zip([Entry(b"A.TXT", b"a")]).data.replace(
        b"PK\x05\x06", b"PK\x06\x06" + b"\0" * 52 + b"PK\x05\x06", 1)
    big = Entry(b"N" * 8, b"", extra=b"")
    yield "huge_lengths", (local_header(big, name_length=0x8001, extra_length=0xFFFF)
                           + local_header(big, compressed_size=0xFFFFFFF0))
    yield "self_extracting_prefix", build_zip([Entry(b"A.TXT", b"a", comment=ESC + b"[m")],
                                              prefix=b"MZ" + b"\0" * 62).data
    yield "all_attribute_bits", build_zip(
        [Entry(b"F%d" % a, b"", attr=a) for a in (0x01, 0x02, 0x04, 0x07, 0x20, 0xFF, 0x18)]).data
    # What readers see beyond the walk: controls inside the introducer, state carried
    # across chunks, extra-field text, and records readers find from the end.
    yield "controls_inside_introducers", build_zip(
        [Entry(b"A.TXT", b"a", comment=b"x" + ESC + b"\r\x00\x7f[0;68;13p" + ESC + b"\x18[1m")],
        archive_comment=b"a" + ESC + b"\x00zz" + ESC + b"\n").data
    yield "states_across_chunks", build_zip(
        [Entry(b"A.TXT", b"a", comment=b"x" * 254 + ESC + b"\r" * 255 + b'[0;"a' + b"p" * 300 + b'"p'),
         Entry(b"B.TXT", b"b", comment=b"q" * 251 + ESC + b"[1;33mqq")],
        archive_comment=b"y" * 254 + ESC + b"[0;68;13p").data
    crc = struct.pack("<I", 0x3610A686)  # CRC-32 of "hello"
    shown = (struct.pack("<HH", 0x6375, 5 + 5) + b"\x01" + crc + ESC + b"[2J!"
             + struct.pack("<HH", 0xFB4A, 6) + ESC + b"[1mab"
             + struct.pack("<HH", 0x2605, 4 + 1 + 5 + 8) + b"ZPIT\x05" + ESC + b"[0p!" + b"TYPECREA"
             + struct.pack("<HH", 0x4D49, 16) + b"VMSV" + b"\0" * 8 + ESC + b"[5m")
    yield "extra_field_text", build_zip([Entry(b"A.TXT", b"a", comment=b"hello", extra=shown)]).data
    z = build_zip([Entry(b"A.TXT", b"a")])
    yield "second_end_record", z.data + end_record(1, z.eocd_offset - z.cd_offset, z.cd_offset,
                                                   REMAP)
    yield "end_record_in_stored_data", build_zip([Entry(b"A.TXT", end_record(0, 0, 0, REMAP))]).data
    yield "zip64_locator_before_end", build_zip(
        [Entry(b"A.TXT", b"a", extra=b"PK\x06\x07" + b"\0" * 16)]).data

    # Archives only the walk from the end (/M) reads: sizes behind the data, ZIP64 records and
    # a ZIP64 extra field, and a program in front that the offsets do not count.
    yield "descriptors_for_the_walk_from_the_end", streamed_archive()
    yield "zip64_for_the_walk_from_the_end", zip64_archive(
        [Entry(b"A.TXT", b"a", comment=REMAP), Entry(b"B.TXT", b"bb", attr=0x27)],
        b"z64 " + ESC + b"[1m")
    yield "program_in_front_not_counted", b"MZ" + b"\0" * 40 + streamed_archive()


def streamed_archive():
    """Two entries whose sizes follow their data, the second's offset in a ZIP64 extra
    field; the offsets count from the archive's own first byte."""
    out, offsets = bytearray(), []
    entries = [Entry(b"S1.TXT", b"streamed one", flags=8, comment=b"c " + REMAP, attr=0x23),
               Entry(b"S2.TXT", b"two", flags=8, extra=struct.pack("<HHQ", 1, 8, 0))]
    for e in entries:
        offsets.append(len(out))
        out += local_header(e, crc=0, compressed_size=0, uncompressed_size=0) + e.data
        out += b"PK\x07\x08" + struct.pack("<III", zlib.crc32(e.data), len(e.data), len(e.data))
    entries[1].extra = struct.pack("<HHQ", 1, 8, offsets[1])
    cd = bytearray()
    cd += central_header(entries[0], offsets[0])
    cd += central_header(entries[1], 0xFFFFFFFF)
    return bytes(out + cd + end_record(2, len(cd), len(out), b"streamed " + ESC + b"[0;68;13p"))


def main():
    out = HERE / "seeds" / "made"
    out.mkdir(parents=True, exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    for name, data in seeds():
        (out / (name + ".zip")).write_bytes(data)


if __name__ == "__main__":
    main()
