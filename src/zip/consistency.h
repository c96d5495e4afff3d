// The rules that make the archive a reader finds from its end record the same archive that a
// walk met record by record. They take summaries of records and their positions, so that
// any walk (forward from offset 0, or back from the end record) can apply them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zip/le.h"
#include "zip/records.h"

namespace pelmorix {

/// Readers look for the end record within this many bytes before the end of the file: the
/// longest comment, the record itself and a ZIP64 locator in front of it.
constexpr uint32_t ReaderSearchSpan = LongestComment + EndRecordSize + Zip64LocatorSize;

/// What a local header and the central header describing it must agree on.
struct EntryFields {
  uint16_t VersionNeeded = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint16_t Time = 0;
  uint16_t Date = 0;
  uint32_t Crc = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint16_t NameLength = 0;
  uint64_t NameDigest = 0;  ///< NameDigest() of the file name
  bool NameAscii = true;    ///< the name holds only bytes below 0x80
};

/// One step of the digests below: takes in a word of eight bytes. For each word it is one to
/// one in the state, so inputs that differ only in their last word never share a digest.
inline uint64_t DigestStep(uint64_t state, uint64_t word) {
  state = (state ^ word) * 0x9E3779B97F4A7C15u;
  return state ^ (state >> 29);
}

/// A 64-bit digest of a file name, so that a walk keeps a few bytes per entry, not its name.
/// The name is taken as little-endian words of eight bytes, the last one filled up with
/// zeros (the length is compared apart); pieces of one name may be added in any sizes.
class NameDigester {
 public:
  /// The digest of no bytes at all.
  static constexpr uint64_t Seed = 0xCBF29CE484222325u;

  void Add(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    const uint8_t* const end = p + bytes.size();
    while (pending_ > 0 && p != end) TakeByte(*p++);
    uint64_t state = state_;
    uint64_t high = high_;
    for (; end - p >= 8; p += 8) {
      const uint64_t w = Le64(p);
      high |= w;
      state = DigestStep(state, w);
    }
    state_ = state;
    high_ = high;
    // The word begun last is empty here, unless the bytes ran out filling it.
    while (p != end) TakeByte(*p++);
  }
  uint64_t Digest() const { return pending_ > 0 ? DigestStep(state_, partial_) : state_; }
  bool Ascii() const { return ((high_ | partial_) & 0x8080808080808080u) == 0; }

 private:
  void TakeByte(uint8_t b) {
    partial_ |= uint64_t{b} << (8 * pending_);
    if (++pending_ < 8) return;
    high_ |= partial_;
    state_ = DigestStep(state_, partial_);
    partial_ = 0;
    pending_ = 0;
  }

  uint64_t state_ = Seed;
  uint64_t high_ = 0;
  uint64_t partial_ = 0;  // the bytes of the word begun, from its lowest
  unsigned pending_ = 0;  // how many
};

/// Puts a name into the fields: its length and what `digester` took in of it.
inline void SetName(EntryFields& fields, const NameDigester& digester, uint16_t length) {
  fields.NameLength = length;
  fields.NameDigest = digester.Digest();
  fields.NameAscii = digester.Ascii();
}

/// What a walk keeps of a file name: NameDigester's digest and whether it is plain ASCII.
struct DigestedName {
  uint64_t Digest = NameDigester::Seed;
  bool Ascii = true;
};

/// Digests a name held whole in memory as NameDigester does. `readable` bytes from the
/// name's start may be looked at (its length, where fewer are given): with eight of them
/// from its last word on, that word comes in one load, its bytes past the name masked off.
DigestedName DigestLongName(std::span<const uint8_t> name, size_t readable);

/// The same. A name of one or two words with sixteen bytes readable, as most are, is digested
/// here, inlined into the walk's loops; any other is left to DigestLongName, so that the
/// loops keep what they hold in registers.
inline DigestedName DigestWholeName(std::span<const uint8_t> name, size_t readable = 0) {
  constexpr uint64_t HighBits = 0x8080808080808080u;
  const size_t size = name.size();
  // An empty name wraps round to the largest size here.
  if (size - 1 >= 16 || readable < 16) return DigestLongName(name, readable);
  const uint8_t* p = name.data();
  uint64_t w0 = Le64(p);
  if (size <= 8) {
    w0 &= ~uint64_t{0} >> (64 - 8 * size);
    return {DigestStep(NameDigester::Seed, w0), (w0 & HighBits) == 0};
  }
  const uint64_t w1 = Le64(p + 8) & (~uint64_t{0} >> (128 - 8 * size));
  return {DigestStep(DigestStep(NameDigester::Seed, w0), w1), ((w0 | w1) & HighBits) == 0};
}

/// Puts a name read whole into the fields.
inline void DigestName(std::span<const uint8_t> name, EntryFields& fields) {
  const DigestedName digested = DigestWholeName(name);
  fields.NameLength = static_cast<uint16_t>(name.size());
  fields.NameDigest = digested.Digest;
  fields.NameAscii = digested.Ascii;
}

/// The bits of the general purpose flag that readers do not compare: bit 11 under a plain
/// ASCII name and bits 1 and 2 under deflate.
inline uint16_t UncomparedFlags(uint16_t method, bool nameAscii) {
  constexpr uint16_t Utf8NameFlag = 1 << 11;
  constexpr uint16_t DeflateOptionFlags = (1 << 1) | (1 << 2);
  constexpr uint16_t DeflateMethod = 8;
  return static_cast<uint16_t>((nameAscii ? Utf8NameFlag : 0) |
                               (method == DeflateMethod ? DeflateOptionFlags : 0));
}

inline uint16_t UncomparedFlags(const EntryFields& f) {
  return UncomparedFlags(f.Method, f.NameAscii);
}

/// True when a central header's fields describe the local header's as readers compare them:
/// the local version needed not above the central one; method, time, date, CRC, sizes and
/// name equal; flags equal but for bit 11 under a plain ASCII name and bits 1 and 2 under
/// deflate.
inline bool EntryFieldsAgree(const EntryFields& local, const EntryFields& central) {
  uint16_t ignored = UncomparedFlags(central);
  if (!local.NameAscii) ignored &= ~uint16_t{1 << 11};
  return local.VersionNeeded <= central.VersionNeeded && local.Method == central.Method &&
         local.Time == central.Time && local.Date == central.Date && local.Crc == central.Crc &&
         local.CompressedSize == central.CompressedSize &&
         local.UncompressedSize == central.UncompressedSize &&
         local.NameLength == central.NameLength && local.NameDigest == central.NameDigest &&
         (local.Flags & ~ignored) == (central.Flags & ~ignored);
}

/// A local header and a central header hold the fields EntryFieldsAgree compares for
/// equality (but for the name) in one block of the same layout: flags, method, time and date
/// of two bytes each, CRC and both sizes of four, the name length of two.
constexpr uint32_t ComparedBlockSize = 22;
static_assert(LocalHeader::FileNameLength.Offset - LocalHeader::GeneralPurposeBitFlag.Offset ==
                  ComparedBlockSize - 2 &&
              CentralHeader::FileNameLength.Offset - CentralHeader::GeneralPurposeBitFlag.Offset ==
                  ComparedBlockSize - 2 &&
              LocalHeader::Crc32.Offset - LocalHeader::GeneralPurposeBitFlag.Offset ==
                  CentralHeader::Crc32.Offset - CentralHeader::GeneralPurposeBitFlag.Offset);
// Behind the block, in either header, the extra field's length.
static_assert(LocalHeader::ExtraFieldLength.Offset == LocalHeader::FileNameLength.Offset + 2 &&
              CentralHeader::ExtraFieldLength.Offset == CentralHeader::FileNameLength.Offset + 2);

/// The digest of the compared fields in the block's three words (the flags' uncompared bits
/// cleared) and of the name. Two words are multiplied apart, each by an odd number, which
/// is one to one, so that one step takes in all three: headers that differ in one word never
/// share a digest.
inline uint64_t ComparedWordsDigest(uint64_t nameDigest, uint64_t flagsMethodTimeDate,
                                    uint64_t crcAndCompressedSize, uint64_t sizeAndNameLength) {
  return DigestStep(nameDigest ^ crcAndCompressedSize * 0xC2B2AE3D27D4EB4Fu,
                    flagsMethodTimeDate ^ std::rotl(sizeAndNameLength * 0x165667B19E3779F9u, 32));
}

/// A digest of every field EntryFieldsAgree compares for equality, the flags without the
/// bits it does not compare: two headers whose names and methods are equal have the same
/// such bits, so equal digests stand for agreement but for the version needed.
inline uint64_t ComparedDigest(const EntryFields& f) {
  return ComparedWordsDigest(f.NameDigest,
                             uint64_t(f.Flags & ~UncomparedFlags(f)) | uint64_t{f.Method} << 16 |
                                 uint64_t{f.Time} << 32 | uint64_t{f.Date} << 48,
                             f.Crc | uint64_t{f.CompressedSize} << 32,
                             f.UncompressedSize | uint64_t{f.NameLength} << 32);
}

/// ComparedDigest of a header's fields, from the ComparedBlockSize bytes at its general
/// purpose flag and what was digested of its name. Its sizes and name length come in one
/// load, with the two bytes behind the block, the extra field's length in either header,
/// masked off.
inline uint64_t BlockDigest(const uint8_t* block, const DigestedName& name) {
  const uint16_t ignored = UncomparedFlags(Le16(block + 2), name.Ascii);
  return ComparedWordsDigest(name.Digest, Le64(block) & ~uint64_t{ignored}, Le64(block + 8),
                             Le64(block + 16) & 0xFFFFFFFFFFFFu);
}

/// Pairs local headers with the central headers that point at them, in any order.
class EntryPairing {
 public:
  /// Records a local header met at `position` (positions as readers compute them).
  void AddLocal(uint32_t position, const EntryFields& fields) {
    if (!locals_.empty() && position <= locals_.back().Position) sorted_ = false;
    locals_.push_back({position, fields.VersionNeeded, false, ComparedDigest(fields)});
  }
  /// Matches a central header whose local header lies at `localPosition`; false when no
  /// local header was met there, another central header already described it, or the two
  /// disagree. A false answer stays: Complete() is false from then on.
  bool AddCentral(uint32_t localPosition, const EntryFields& fields);
  /// True when every central header matched, and every local header was matched once.
  bool Complete() const;
  size_t Locals() const { return locals_.size(); }
  /// Makes room for `count` local headers at once.
  void Reserve(size_t count) { locals_.reserve(count); }

 private:
  // What is kept of a local header: one for every entry of the archive.
  struct Local {
    uint32_t Position;
    uint16_t VersionNeeded;
    bool Described;
    uint64_t Compared;  // ComparedDigest() of its fields
  };
  Local* Find(uint32_t position);

  std::vector<Local> locals_;
  size_t next_ = 0;  // the local header after the one found last
  bool sorted_ = true;
  bool broken_ = false;
  size_t described_ = 0;
};

/// What a walk keeps to pair local and central headers without a record per entry: on each
/// side a count and a sum of one digest per header of its local header's position, its
/// version needed and its ComparedDigest. A forward walk meets every local header at a
/// position of its own, so equal sums stand for central headers that describe the local
/// headers one to one with the same fields and versions, in any order. Where the sums
/// differ, the headers disagree, or a central header needs a newer version than its local
/// header, which readers allow: EntryPairing, over the headers read again, tells which.
class PairingSums {
 public:
  /// The digest one header adds to its side's sum: `position` is a local header's own, and
  /// the one a central header points at.
  static uint64_t Term(uint32_t position, uint16_t versionNeeded, uint64_t compared) {
    return DigestStep(compared, position | uint64_t{versionNeeded} << 32);
  }

  /// Takes in `count` headers of one side, `terms` the sum of their Term()s.
  void AddLocals(uint64_t count, uint64_t terms) {
    locals_ += terms;
    localCount_ += count;
  }
  void AddCentrals(uint64_t count, uint64_t terms) {
    centrals_ += terms;
    centralCount_ += count;
  }
  /// True when the central headers describe the local headers as above.
  bool Balanced() const { return localCount_ == centralCount_ && locals_ == centrals_; }
  uint64_t Locals() const { return localCount_; }

 private:
  uint64_t locals_ = 0;
  uint64_t centrals_ = 0;
  uint64_t localCount_ = 0;
  uint64_t centralCount_ = 0;
};

/// The fields of an end of central directory record.
struct EndRecordFields {
  uint16_t ThisDisk = 0;
  uint16_t DirectoryDisk = 0;
  uint16_t EntriesOnDisk = 0;
  uint16_t Entries = 0;
  uint32_t DirectorySize = 0;
  uint32_t DirectoryOffset = 0;
  uint16_t CommentLength = 0;
};

/// Reads the fields from the 18 bytes behind an end record's signature.
EndRecordFields ParseEndRecord(const uint8_t* afterSignature);

/// True when the end record at `endPosition` describes the directory a walk met: it starts
/// at `directoryStart` (the end record's own position when there was none), runs up to the
/// end record, and holds `centralCount` headers; both disk numbers are 0.
bool EndRecordDescribes(const EndRecordFields& end, uint64_t endPosition, uint64_t directoryStart,
                        uint64_t centralCount);

/// The bytes of an archive as they now stand, read at any position.
class ArchiveBytes {
 public:
  /// The most bytes one ViewAt gives.
  static constexpr size_t ViewMost = 64 * 1024;

  virtual ~ArchiveBytes() = default;
  /// The archive's size in bytes.
  virtual uint64_t Size() = 0;
  /// Reads up to `count` bytes at `position`; fewer only where the archive ends.
  virtual size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) = 0;
  /// Up to `count` bytes (at most ViewMost) at `position`, fewer only where the archive
  /// ends, valid until the next call on this object. This one reads them through ReadAt
  /// into a buffer of its own; a view of bytes already in memory need not copy them.
  virtual std::span<const uint8_t> ViewAt(uint64_t position, size_t count);
  /// Where the bytes up to `end` that are in memory now begin: ViewAt gives those from there
  /// to `end` (at most ViewMost of them) without a read. `end` itself where the byte in front
  /// of it is not in memory, as this one says of every archive.
  virtual uint64_t HeldFrom(uint64_t end) { return end; }

 private:
  std::vector<uint8_t> view_;
};

/// Where the first end-record signature that starts at or after `from` and ends within
/// `bytes` starts, or bytes.size() where there is none.
size_t NextEndSignature(std::span<const uint8_t> bytes, size_t from);

/// True when an end-record signature starts anywhere after `endPosition` (inside the
/// record, in its comment or behind it): readers scanning backwards take the last one.
bool EndSignatureAfter(ArchiveBytes& bytes, uint64_t endPosition);

/// True when the ZIP64 locator signature stands 20 bytes in front of `endPosition`.
bool Zip64LocatorBefore(ArchiveBytes& bytes, uint64_t endPosition);

/// True when the comment of the end record at `endPosition` lies wholly within the file.
bool CommentWithinFile(uint64_t endPosition, uint16_t commentLength, uint64_t fileSize);

/// True when another end-record signature in the file's last ReaderSearchSpan bytes, starting
/// before `before`, starts a record that libzip could read as an archive of its own.
bool OtherReadableEndRecord(ArchiveBytes& bytes, uint64_t endPosition,
                            uint64_t before = UINT64_MAX);

}  // namespace pelmorix
