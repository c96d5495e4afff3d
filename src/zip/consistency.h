// The rules that make the archive a reader finds from its end record the same archive that a
// walk met record by record. They take summaries of records and their positions, so that
// any walk (forward from offset 0, or back from the end record) can apply them.
#pragma once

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
  const uint8_t* Name = nullptr;  ///< the name's bytes, in memory while the fields are compared
  bool NameAscii = true;          ///< the name holds only bytes below 0x80
};

/// The fields a local header and its central header both hold, read from `header` at the
/// offsets `Header` (LocalHeader or CentralHeader) gives them; the name is not among them.
template <typename Header>
EntryFields SharedFields(const RecordView& header) {
  EntryFields f;
  f.VersionNeeded = header[Header::VersionNeededToExtract];
  f.Flags = header[Header::GeneralPurposeBitFlag];
  f.Method = header[Header::CompressionMethod];
  f.Time = header[Header::LastModFileTime];
  f.Date = header[Header::LastModFileDate];
  f.Crc = header[Header::Crc32];
  f.CompressedSize = header[Header::CompressedSize];
  f.UncompressedSize = header[Header::UncompressedSize];
  return f;
}

/// Puts a name held in memory into the fields: its bytes, length and whether it is ASCII.
void TakeName(std::span<const uint8_t> name, EntryFields& fields);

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
/// the name's bytes equal; flags equal but for bit 11 under a plain ASCII name and bits 1
/// and 2 under deflate.
bool EntryFieldsAgree(const EntryFields& local, const EntryFields& central);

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

/// True when the central header `central` (its fixed part) with the name `centralName`
/// describes the local header `local` with `localName` as EntryFieldsAgree judges. Every
/// field is compared exactly, the name byte for byte: where the two blocks of compared
/// fields are equal, as they mostly are, one comparison of each and of the names settles it.
bool HeadersAgree(const RecordView& local, const uint8_t* localName, const RecordView& central,
                  const uint8_t* centralName);

/// Pairs the central headers of a walk with the local headers it met before them, comparing
/// each pair's fields exactly. A forward walk meets its local headers in the order of their
/// positions, so that all it keeps of each is its position and whether a central header
/// described it: five bytes an entry at most, and nothing of the names.
class LocalHeaderPairing {
 public:
  /// Records a local header met at `position`, past every one recorded before.
  void AddLocal(uint32_t position) {
    if (!positions_.empty() && position <= positions_.back()) broken_ = true;
    positions_.push_back(position);
    described_.push_back(false);
  }
  /// Marks the local header recorded at `position` as described; false (which stays) when
  /// none was recorded there or a central header described it already. Central headers that
  /// come in the order of their local headers find theirs at once.
  bool Describe(uint32_t position);
  /// Makes the pairing fail for good: a central header disagreed with its local header.
  void Break() { broken_ = true; }
  /// True when every central header described a local header of its own and agreed with it,
  /// and `centralCount` central headers described every local header met.
  bool Complete(uint64_t centralCount) const {
    return !broken_ && describedCount_ == positions_.size() && centralCount == positions_.size();
  }
  size_t Locals() const { return positions_.size(); }
  /// The position of the local header recorded after the one described last; UINT32_MAX
  /// where there is none.
  uint32_t NextLocal() const { return next_ < positions_.size() ? positions_[next_] : UINT32_MAX; }
  void Clear();

 private:
  std::vector<uint32_t> positions_;
  std::vector<bool> described_;
  size_t next_ = 0;  // the local header after the one described last
  size_t describedCount_ = 0;
  bool broken_ = false;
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
