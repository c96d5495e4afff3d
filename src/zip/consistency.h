// The rules that make the archive a reader finds from its end record the same archive that a
// walk met record by record. They take summaries of records and their positions, so that
// any walk (forward from offset 0, or back from the end record) can apply them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

/// A 64-bit digest of a file name, so that a walk keeps a few bytes per entry, not its name.
class NameDigester {
 public:
  void Add(std::span<const uint8_t> bytes) {
    uint64_t state = state_;
    uint8_t high = 0;
    for (uint8_t b : bytes) {
      high |= b;
      state = (state ^ b) * 0x100000001B3u;
    }
    state_ = state;
    if (high >= 0x80) ascii_ = false;
  }
  uint64_t Digest() const { return state_; }
  bool Ascii() const { return ascii_; }

 private:
  uint64_t state_ = 0xCBF29CE484222325u;
  bool ascii_ = true;
};

/// True when a central header's fields describe the local header's as readers compare them:
/// the local version needed not above the central one; method, time, date, CRC, sizes and
/// name equal; flags equal but for bit 11 under a plain ASCII name and bits 1 and 2 under
/// deflate.
inline bool EntryFieldsAgree(const EntryFields& local, const EntryFields& central) {
  constexpr uint16_t Utf8NameFlag = 1 << 11;
  constexpr uint16_t DeflateOptionFlags = (1 << 1) | (1 << 2);
  constexpr uint16_t DeflateMethod = 8;
  uint16_t ignored = 0;
  if (central.NameAscii && local.NameAscii) ignored |= Utf8NameFlag;
  if (central.Method == DeflateMethod) ignored |= DeflateOptionFlags;
  return local.VersionNeeded <= central.VersionNeeded && local.Method == central.Method &&
         local.Time == central.Time && local.Date == central.Date && local.Crc == central.Crc &&
         local.CompressedSize == central.CompressedSize &&
         local.UncompressedSize == central.UncompressedSize &&
         local.NameLength == central.NameLength && local.NameDigest == central.NameDigest &&
         (local.Flags & ~ignored) == (central.Flags & ~ignored);
}

/// Pairs local headers with the central headers that point at them, in any order.
class EntryPairing {
 public:
  /// Records a local header met at `position` (positions as readers compute them).
  void AddLocal(uint32_t position, const EntryFields& fields);
  /// Matches a central header whose local header lies at `localPosition`; false when no
  /// local header was met there, another central header already described it, or the two
  /// disagree. A false answer stays: Complete() is false from then on.
  bool AddCentral(uint32_t localPosition, const EntryFields& fields);
  /// True when every central header matched, and every local header was matched once.
  bool Complete() const;
  size_t Locals() const { return locals_.size(); }
  /// Forgets every header, as a new pairing would, keeping the memory for the next archive.
  void Clear();

 private:
  // A local header's fields, packed: one is kept for every entry of the archive.
  struct Local {
    uint32_t Position;
    uint32_t Crc;
    uint32_t CompressedSize;
    uint32_t UncompressedSize;
    uint64_t NameDigest;
    uint16_t VersionNeeded;
    uint16_t Flags;
    uint16_t Method;
    uint16_t Time;
    uint16_t Date;
    uint16_t NameLength;
    bool NameAscii;
    bool Described;
    EntryFields Fields() const;
  };
  Local* Find(uint32_t position);

  std::vector<Local> locals_;
  size_t next_ = 0;  // the local header after the one found last
  bool sorted_ = true;
  bool broken_ = false;
  size_t described_ = 0;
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
