"""ZIP archives as records, for the reader-differential fuzzer: a scanner that cuts any file
into its records by their signatures, a model of a well-formed archive that can be edited field
by field and written back with every offset and length made to agree again, and the mutations
that make hostile archives from seeds by structure.

Python 3 standard library only. Everything takes a random.Random, so a case is made again
exactly from its seed number."""

import struct
import zlib
from dataclasses import dataclass, field, replace

ESC = b"\x1b"
LOCAL_SIG = b"PK\x03\x04"
CENTRAL_SIG = b"PK\x01\x02"
END_SIG = b"PK\x05\x06"
ZIP64_END_SIG = b"PK\x06\x06"
ZIP64_LOCATOR_SIG = b"PK\x06\x07"
DESCRIPTOR_SIG = b"PK\x07\x08"
SIGNATURES = {LOCAL_SIG: "local", CENTRAL_SIG: "central", END_SIG: "end",
              ZIP64_END_SIG: "zip64end", ZIP64_LOCATOR_SIG: "locator", DESCRIPTOR_SIG: "descriptor"}

# Sequences put into texts. Each is (family tag, bytes). The default cleaning is meant to remove
# the ESC sequences; the C1 and lone-control kinds are what the strict cleaning (/X) adds.
SEQUENCES = [
    ("remap", ESC + b'[0;68;"del *.*";13p'),
    ("remap-short", ESC + b"[65;66p"),
    ("remap-cr", ESC + b"\r" + b'[0;13;"echo y|format c:";13p'),
    ("controls-run", ESC + b"\x00\x7f\x07\x0e\x08\n[2J"),
    ("colour", ESC + b"[1;33m"),
    ("clear", ESC + b"[2J"),
    ("lone-esc", ESC),
    ("esc-lf", ESC + b"\n"),
    ("esc-nul", ESC + b"\x00"),
    ("open-csi", ESC + b"[0;68;"),
    ("osc-title", ESC + b"]0;owned\x07"),
    ("osc52", ESC + b"]52;c;ZWNobyBvd25lZA==\x07"),
    ("dcs-udk", ESC + b"P1;1|17/6563686f\x1b\\"),
    ("decrqss", ESC + b'P$qm\x1b\\'),
    ("report", ESC + b"[21t"),
    ("ris", ESC + b"c"),
    ("charset", ESC + b"(0"),
    ("c1-csi-utf8", b"\xc2\x9b2J"),
    ("c1-csi-raw", b"\x9b2J"),
    ("c1-osc-utf8", b"\xc2\x9d0;t\x07"),
    ("c2-last", b"\xc2"),
    ("enq", b"\x05"),
    ("bel-so-si", b"\x07\x0e\x0f"),
    ("ff-vt", b"\x0c\x0b"),
    ("esc-esc", ESC + ESC + b"[m"),
]

# Extra field kinds that carry text which some reader shows.
EXTRA_TEXT_KINDS = ["unicode-path", "unicode-comment", "smartzip", "qdos", "zipit", "zipit-short",
                    "vms", "unknown", "ntfs", "timestamp"]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def sub(tag, data):
    return struct.pack("<HH", tag, len(data) & 0xFFFF) + data


def extra_with_text(kind, text, name=b"", comment=b"", crc_right=True):
    """An extra subfield of the given kind whose text is text."""
    if kind == "unicode-path":
        crc = zlib.crc32(name) if crc_right else zlib.crc32(name) ^ 1
        return sub(0x7075, b"\x01" + struct.pack("<I", crc) + text)
    if kind == "unicode-comment":
        crc = zlib.crc32(comment) if crc_right else zlib.crc32(comment) ^ 1
        return sub(0x6375, b"\x01" + struct.pack("<I", crc) + text)
    if kind == "smartzip":
        return sub(0x4D63, b"\x00\x01" + text)
    if kind == "qdos":
        return sub(0xFB4A, text)
    if kind == "zipit":
        return sub(0x2605, b"ZPIT" + bytes([len(text) & 0xFF]) + text + b"TEXTttxt")
    if kind == "zipit-short":
        return sub(0x2705, b"ZPIT" + b"TEXTttxt" + text)
    if kind == "vms":
        return sub(0x4D49, b"VMSV" + b"\0" * 8 + text)
    if kind == "ntfs":
        return sub(0x000A, b"\0" * 4 + struct.pack("<HH", 1, 24) + b"\0" * 24 + text)
    if kind == "timestamp":
        return sub(0x5455, b"\x01" + struct.pack("<I", 1000000000) + text)
    return sub(0x6A6A, text)


# --- the model -------------------------------------------------------------------------------

@dataclass
class Member:
    """One entry: its local header, data, optional data descriptor and central header."""
    name: bytes
    data: bytes = b""
    local_name: bytes = None      # None: the same as name
    local_extra: bytes = b""
    extra: bytes = b""            # central
    comment: bytes = b""
    version_made: int = 20
    host: int = 0
    version_needed: int = 20
    flags: int = 0
    method: int = 0
    time: int = 0x2083
    date: int = 0x2A43
    crc: int = None
    csize: int = None
    usize: int = None
    disk: int = 0
    internal: int = 0
    external: int = 0x20
    descriptor: bytes = b""       # written after the data when not empty


@dataclass
class Archive:
    members: list = field(default_factory=list)
    prefix: bytes = b""           # in front of the archive, outside its offsets
    lead: bytes = b""             # in front of the first local header, inside its offsets
    comment: bytes = b""
    gap: bytes = b""              # between the data and the central directory
    zip64: bool = False           # write a ZIP64 end record and locator in front of the end record
    trailer: bytes = b""          # after the archive comment
    disk: int = 0
    cd_disk: int = 0


def parse(data):
    """The model of an archive that a reader from the end can read, or None. The walk goes
    from the last end record to its central directory and from each central header to its local
    header; ZIP64 archives and split ones are not modelled (their raw bytes still are seeds)."""
    at = data.rfind(END_SIG, max(0, len(data) - 65557))
    if at < 0 or at + 22 > len(data):
        return None
    disk, cd_disk, _, count, cd_size, cd_offset, clen = struct.unpack_from("<HHHHIIH", data, at + 4)
    if count == 0xFFFF or cd_offset == 0xFFFFFFFF or disk or cd_disk:
        return None
    base = at - cd_size - cd_offset
    if base < 0:
        return None
    arc = Archive(prefix=data[:base], comment=data[at + 22:at + 22 + clen],
                  trailer=data[at + 22 + clen:])
    p = base + cd_offset
    locals_end = base
    for _ in range(count):
        if data[p:p + 4] != CENTRAL_SIG or p + 46 > len(data):
            return None
        (made, host, needed, flags, method, time, date, crc, csize, usize, nlen, xlen, clen2,
         dstart, internal, external, offset) = struct.unpack_from("<BBHHHHHIIIHHHHHII", data, p + 4)
        name = data[p + 46:p + 46 + nlen]
        extra = data[p + 46 + nlen:p + 46 + nlen + xlen]
        comment = data[p + 46 + nlen + xlen:p + 46 + nlen + xlen + clen2]
        p += 46 + nlen + xlen + clen2
        lo = base + offset
        if data[lo:lo + 4] != LOCAL_SIG or csize == 0xFFFFFFFF or usize == 0xFFFFFFFF:
            return None
        lnlen, lxlen = struct.unpack_from("<HH", data, lo + 26)
        lname = data[lo + 30:lo + 30 + lnlen]
        lextra = data[lo + 30 + lnlen:lo + 30 + lnlen + lxlen]
        dat = lo + 30 + lnlen + lxlen
        body = data[dat:dat + csize]
        end = dat + csize
        descriptor = b""
        if flags & 8:
            size = 16 if data[end:end + 4] == DESCRIPTOR_SIG else 12
            descriptor = data[end:end + size]
            end += size
        locals_end = max(locals_end, end)
        arc.members.append(Member(
            name=name, data=body, local_name=None if lname == name else lname, local_extra=lextra,
            extra=extra, comment=comment, version_made=made, host=host, version_needed=needed,
            flags=flags, method=method, time=time, date=date, crc=crc, csize=csize, usize=usize,
            disk=dstart, internal=internal, external=external, descriptor=descriptor))
    if p != at:
        return None
    arc.gap = data[locals_end:base + cd_offset] if locals_end <= base + cd_offset else b""
    first = min((u32(data, q + 42) for q in _central_starts(data, base + cd_offset, count)),
                default=cd_offset)
    arc.lead = data[base:base + first]
    return arc


def _central_starts(data, p, count):
    for _ in range(count):
        yield p
        p += 46 + u16(data, p + 28) + u16(data, p + 30) + u16(data, p + 32)


def layout(data):
    """(kind, start, end of the fixed part, end of the name) of the end record, the central
    headers and their local headers, as a reader from the last end record finds them; [] when
    that walk does not get through."""
    at = data.rfind(END_SIG, max(0, len(data) - 65557))
    if at < 0 or at + 22 > len(data):
        return []
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, at + 10)
    base = at - cd_size - cd_offset
    if base < 0:
        base = 0
    found = [("end", at, at + 22, at + 22)]
    p = base + cd_offset
    for _ in range(count):
        if data[p:p + 4] != CENTRAL_SIG or p + 46 > len(data):
            return []
        nlen, xlen, clen = struct.unpack_from("<HHH", data, p + 28)
        found.append(("central", p, p + 46, p + 46 + nlen))
        lo = base + u32(data, p + 42)
        if data[lo:lo + 4] == LOCAL_SIG and lo + 30 <= len(data):
            found.append(("local", lo, lo + 30, lo + 30 + u16(data, lo + 26)))
        p += 46 + nlen + xlen + clen
    return found


def build(arc):
    """The bytes of the archive, every offset, count and length agreeing with the records."""
    out = bytearray(arc.prefix)
    base = len(arc.prefix)
    out += arc.lead
    offsets = []
    for m in arc.members:
        offsets.append(len(out) - base)
        crc = zlib.crc32(m.data) if m.crc is None else m.crc
        csize = len(m.data) if m.csize is None else m.csize
        usize = len(m.data) if m.usize is None else m.usize
        lname = m.name if m.local_name is None else m.local_name
        lcrc, lcs, lus = (0, 0, 0) if m.flags & 8 and m.descriptor else (crc, csize, usize)
        out += struct.pack("<4sHHHHHIIIHH", LOCAL_SIG, m.version_needed, m.flags, m.method, m.time,
                           m.date, lcrc, lcs, lus, len(lname) & 0xFFFF,
                           len(m.local_extra) & 0xFFFF) + lname + m.local_extra + m.data
        out += m.descriptor
    out += arc.gap
    cd_start = len(out)
    for m, off in zip(arc.members, offsets):
        crc = zlib.crc32(m.data) if m.crc is None else m.crc
        csize = len(m.data) if m.csize is None else m.csize
        usize = len(m.data) if m.usize is None else m.usize
        out += struct.pack("<4sBBHHHHHIIIHHHHHII", CENTRAL_SIG, m.version_made, m.host,
                           m.version_needed, m.flags, m.method, m.time, m.date, crc, csize, usize,
                           len(m.name) & 0xFFFF, len(m.extra) & 0xFFFF, len(m.comment) & 0xFFFF,
                           m.disk, m.internal, m.external, off & 0xFFFFFFFF)
        out += m.name + m.extra + m.comment
    cd_size = len(out) - cd_start
    count = len(arc.members)
    if arc.zip64:
        z64_at = len(out) - base
        out += struct.pack("<4sQHHIIQQQQ", ZIP64_END_SIG, 44, 45, 45, 0, 0, count, count, cd_size,
                           cd_start - base)
        out += struct.pack("<4sIQI", ZIP64_LOCATOR_SIG, 0, z64_at, 1)
    out += struct.pack("<4sHHHHIIH", END_SIG, arc.disk, arc.cd_disk, count & 0xFFFF,
                       count & 0xFFFF, cd_size, (cd_start - base) & 0xFFFFFFFF,
                       len(arc.comment) & 0xFFFF)
    out += arc.comment + arc.trailer
    return bytes(out)


# --- the scanner -----------------------------------------------------------------------------

@dataclass
class Record:
    kind: str          # local, central, end, zip64end, locator, descriptor, bytes
    start: int
    end: int           # exclusive; the record's fixed part, its variable fields, and a local
                       # header's data
    texts: list = field(default_factory=list)   # (place, start, end) of text-bearing fields


def _extra_places(data, start, end, owner):
    places = []
    p = start
    while p + 4 <= end:
        tag, size = struct.unpack_from("<HH", data, p)
        places.append(("%s-extra-%04x" % (owner, tag), p + 4, min(end, p + 4 + size)))
        p += 4 + size
    return places


def scan(data):
    """Every record of data in file order, found by its signature where it starts, each with
    the places of its texts; bytes that no record claims become 'bytes' records."""
    records = []
    p = 0
    n = len(data)
    loose = 0

    def take_loose(upto):
        if upto > loose:
            records.append(Record("bytes", loose, upto))

    while p + 4 <= n:
        sig = data[p:p + 4]
        kind = SIGNATURES.get(sig)
        rec = None
        if kind == "local" and p + 30 <= n:
            nlen, xlen = u16(data, p + 26), u16(data, p + 28)
            csize = u32(data, p + 18)
            hdr = p + 30 + nlen + xlen
            end = hdr if csize == 0xFFFFFFFF else hdr + csize
            rec = Record(kind, p, min(end, n), [("local-name", p + 30, min(n, p + 30 + nlen))]
                         + _extra_places(data, p + 30 + nlen, min(n, hdr), "local"))
        elif kind == "central" and p + 46 <= n:
            nlen, xlen, clen = u16(data, p + 28), u16(data, p + 30), u16(data, p + 32)
            a = p + 46
            rec = Record(kind, p, min(n, a + nlen + xlen + clen),
                         [("central-name", a, min(n, a + nlen)),
                          ("file-comment", min(n, a + nlen + xlen), min(n, a + nlen + xlen + clen))]
                         + _extra_places(data, a + nlen, min(n, a + nlen + xlen), "central"))
        elif kind == "end" and p + 22 <= n:
            clen = u16(data, p + 20)
            rec = Record(kind, p, min(n, p + 22 + clen), [("archive-comment", p + 22,
                                                           min(n, p + 22 + clen))])
        elif kind == "zip64end" and p + 56 <= n:
            size = struct.unpack_from("<Q", data, p + 4)[0]
            rec = Record(kind, p, min(n, p + 12 + size) if size < n else p + 56)
        elif kind == "locator" and p + 20 <= n:
            rec = Record(kind, p, p + 20)
        elif kind == "descriptor" and p + 16 <= n:
            rec = Record(kind, p, p + 16)
        if rec is None or rec.end <= p:
            p += 1
            continue
        take_loose(p)
        records.append(rec)
        # A local header's data may hold records of its own (a stored archive): look inside it
        # too, so that the records a reader may find there are seen.
        p = rec.end if rec.kind != "local" else min(rec.end, p + 30 + u16(data, p + 26)
                                                     + u16(data, p + 28))
        loose = p
    take_loose(n)
    return records


def place_of(data, offset):
    """The text place of data that holds offset (for example 'file-comment'), else the kind
    of record it stands in."""
    for rec in scan(data):
        if rec.start <= offset < rec.end:
            for place, a, b in rec.texts:
                if a <= offset < b:
                    return place
            return rec.kind
    return "outside"


# --- mutations -------------------------------------------------------------------------------

def sequence(rng):
    tag, seq = rng.choice(SEQUENCES)
    if rng.random() < 0.2:
        tag2, seq2 = rng.choice(SEQUENCES)
        return tag + "+" + tag2, seq + seq2
    return tag, seq


def hostile_text(rng, original):
    """A text holding a sequence somewhere: at the start, the end, across a 255-byte chunk
    edge, or replacing the original."""
    tag, seq = sequence(rng)
    where = rng.randrange(6)
    if where == 0:
        return tag, seq + original
    if where == 1:
        return tag, original + seq
    if where == 2:
        cut = rng.randrange(len(seq) + 1)
        return tag, b"x" * (255 - cut) + seq + b" tail"
    if where == 3 and original:
        at = rng.randrange(len(original) + 1)
        return tag, original[:at] + seq + original[at:]
    if where == 4:
        return tag, b"see " + seq
    return tag, seq


def edit_model(arc, rng, tags):
    """One edit of the model that keeps it readable (texts, extra fields, members, flags)."""
    choice = rng.randrange(12)
    if not arc.members and choice not in (0, 9):
        choice = 0
    if choice == 0:
        tag, arc.comment = hostile_text(rng, arc.comment)
        tags.append("archive-comment:" + tag)
        return
    m = rng.choice(arc.members) if arc.members else None
    if choice in (1, 2):
        tag, m.comment = hostile_text(rng, m.comment)
        tags.append("file-comment:" + tag)
    elif choice == 3:
        tag, seq = sequence(rng)
        new = m.name[:rng.randrange(len(m.name) + 1)] + seq + b".TXT"
        if rng.random() < 0.5:
            m.local_name = None
        else:
            m.local_name = m.name if m.local_name is None else m.local_name
        m.name = new
        tags.append("name:" + tag)
    elif choice == 4:
        tag, seq = sequence(rng)
        m.local_name = (m.name if m.local_name is None else m.local_name) + seq
        tags.append("local-name:" + tag)
    elif choice in (5, 6, 7):
        tag, seq = sequence(rng)
        kind = rng.choice(EXTRA_TEXT_KINDS)
        text = seq if rng.random() < 0.5 else b"see " + seq
        sub_ = extra_with_text(kind, text, m.name, m.comment, rng.random() < 0.8)
        side = rng.randrange(3)
        if side in (0, 2):
            m.extra += sub_
        if side in (1, 2):
            m.local_extra += sub_
        tags.append("extra-%s-%s:%s" % (kind, ("central", "local", "both")[side], tag))
    elif choice == 8:
        m.external = rng.choice([0x21, 0x23, 0x27, 0x07, 0xFF, 0x10, 0x37, 0xFFFFFFFF])
        m.host = rng.choice([0, 0, 3, 11, 14, 0xFF])
        tags.append("attributes")
    elif choice == 9:
        data = b"plain text\r\n" * rng.randrange(1, 4)
        arc.members.insert(rng.randrange(len(arc.members) + 1), Member(
            name=b"ADDED%d.TXT" % rng.randrange(100), data=data))
        tags.append("member-added")
    elif choice == 10:
        other = replace(rng.choice(arc.members))
        arc.members.insert(rng.randrange(len(arc.members) + 1), other)
        tags.append("member-copied")
    else:
        m.flags ^= rng.choice([1, 8, 0x800, 0x2000])
        if m.flags & 8 and not m.descriptor:
            m.descriptor = DESCRIPTOR_SIG + struct.pack("<III", zlib.crc32(m.data), len(m.data),
                                                        len(m.data))
        tags.append("flags")


def edit_archive(arc, rng, tags):
    choice = rng.randrange(6)
    if choice == 0:
        arc.prefix = rng.choice([b"MZ" + b"\0" * 62, b"\0" * 16, b"junk", LOCAL_SIG + b"\0" * 26])
        tags.append("prefix")
    elif choice == 1:
        arc.gap = rng.choice([b"\0" * 8, END_SIG + b"\0" * 18, CENTRAL_SIG, b"gap"])
        tags.append("gap")
    elif choice == 2:
        arc.zip64 = True
        tags.append("zip64-records")
    elif choice == 3:
        arc.trailer = rng.choice([b"\0", b"trailing", END_SIG + b"\0" * 18])
        tags.append("trailer")
    elif choice == 4:
        arc.disk, arc.cd_disk = rng.choice([(1, 1), (0, 1), (1, 0), (0xFFFF, 0xFFFF)])
        tags.append("disks")
    else:
        for m in arc.members:
            m.disk = rng.choice([0, 1, 0xFFFF])
        tags.append("member-disks")


EDGE_VALUES_16 = [0, 1, 0xFFFF, 0x7FFF, 0x8000]
EDGE_VALUES_32 = [0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000]
# (kind, offset, width) of the fields worth setting to edge values.
FIELDS = {
    "local": [(4, 2), (6, 2), (8, 2), (14, 4), (18, 4), (22, 4), (26, 2), (28, 2)],
    "central": [(4, 2), (6, 2), (8, 2), (10, 2), (16, 4), (20, 4), (24, 4), (28, 2), (30, 2),
                (32, 2), (34, 2), (38, 4), (42, 4)],
    "end": [(4, 2), (6, 2), (8, 2), (10, 2), (12, 4), (16, 4), (20, 2)],
    "zip64end": [(4, 8), (16, 4), (20, 4), (24, 8), (32, 8), (40, 8), (48, 8)],
    "locator": [(4, 4), (8, 8), (16, 4)],
    "descriptor": [(4, 4), (8, 4), (12, 4)],
}


def edit_bytes(data, rng, tags, donors):
    """One edit of the raw bytes by records: insert, move, copy, drop, overlap records; set a
    field to an edge value or to another record's offset; cut or join archives."""
    data = bytearray(data)
    recs = [r for r in scan(bytes(data)) if r.kind != "bytes"]
    choice = rng.randrange(10)
    if not recs:
        choice = 9
    if choice == 0:       # a field to an edge value or to the offset of another record
        r = rng.choice(recs)
        fields = FIELDS.get(r.kind)
        if fields:
            off, width = rng.choice(fields)
            if r.start + off + width <= len(data):
                if rng.random() < 0.4:
                    target = rng.choice(recs).start
                    value = target if rng.random() < 0.5 else target - rng.choice([1, 4, 22, 46])
                else:
                    value = rng.choice(EDGE_VALUES_16 if width == 2 else EDGE_VALUES_32)
                value &= (1 << (8 * width)) - 1
                data[r.start + off:r.start + off + width] = value.to_bytes(width, "little")
                tags.append("field-%s+%d" % (r.kind, off))
    elif choice == 1:     # copy a record somewhere else
        r = rng.choice(recs)
        at = rng.choice([x.start for x in recs] + [len(data)])
        data[at:at] = data[r.start:r.end]
        tags.append("copy-" + r.kind)
    elif choice == 2:     # drop a record
        r = rng.choice(recs)
        del data[r.start:r.end]
        tags.append("drop-" + r.kind)
    elif choice == 3:     # move a record
        r = rng.choice(recs)
        piece = bytes(data[r.start:r.end])
        del data[r.start:r.end]
        at = rng.randrange(len(data) + 1)
        data[at:at] = piece
        tags.append("move-" + r.kind)
    elif choice == 4:     # overlap: a record's copy written over the bytes at another record
        r, s = rng.choice(recs), rng.choice(recs)
        piece = data[r.start:r.end]
        at = s.start + rng.randrange(max(1, s.end - s.start))
        data[at:at + len(piece)] = piece
        tags.append("overlap-%s-%s" % (r.kind, s.kind))
    elif choice == 5:     # a record from another archive
        donor = rng.choice(donors)
        drecs = [r for r in scan(donor) if r.kind != "bytes"]
        if drecs:
            r = rng.choice(drecs)
            at = rng.choice([x.start for x in recs] + [len(data)])
            data[at:at] = donor[r.start:r.end]
            tags.append("donor-" + r.kind)
    elif choice == 6:     # a sequence into a text place, in place (lengths stay)
        places = [t for r in recs for t in r.texts if t[2] > t[1]]
        if places:
            place, a, b = rng.choice(places)
            tag, seq = sequence(rng)
            at = rng.randrange(a, b)
            piece = seq[:b - at]
            data[at:at + len(piece)] = piece
            tags.append("overwrite-%s:%s" % (place, tag))
    elif choice == 7:     # a ZIP64 end record and locator in front of the end record
        ends = [r for r in recs if r.kind == "end"]
        if ends:
            e = ends[-1]
            count = u16(data, e.start + 10)
            cd_size, cd_off = u32(data, e.start + 12), u32(data, e.start + 16)
            z64 = struct.pack("<4sQHHIIQQQQ", ZIP64_END_SIG, 44, 45, 45, 0, 0, count, count,
                              cd_size, cd_off)
            loc = struct.pack("<4sIQI", ZIP64_LOCATOR_SIG, 0, e.start, 1)
            data[e.start:e.start] = z64 + loc
            tags.append("zip64-inserted")
    elif choice == 8:     # cut
        if len(data) > 4:
            at = rng.randrange(1, len(data))
            data = data[:at] if rng.random() < 0.5 else data[at:]
            tags.append("cut")
    else:                 # join with another archive, in front or behind
        donor = rng.choice(donors)
        data = bytearray(donor) + data if rng.random() < 0.5 else data + donor
        tags.append("join")
    return bytes(data)


def make_case(seed_data, rng, donors):
    """A hostile archive from a seed and the tags of what was done to it."""
    tags = []
    arc = parse(seed_data)
    data = seed_data
    if arc is not None and rng.random() < 0.85:
        for _ in range(rng.choice([1, 1, 2, 3])):
            edit_model(arc, rng, tags)
        if rng.random() < 0.25:
            edit_archive(arc, rng, tags)
        data = build(arc)
    if arc is None or rng.random() < 0.3:
        for _ in range(rng.choice([1, 1, 2])):
            data = edit_bytes(data, rng, tags, donors)
    return data, tags
