// One decoder for each kind of header a walk reads: the local header and the central
// header. Each takes the fixed part from wherever it is in memory (the read window, a buffer
// of its own) and gives its fields and the verdicts the walks' rules take from them, so that
// every rule is written once. All of it is inline: the walks' fast loops decode header after
// header straight from the read window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zip/attributes.h"
#include "zip/entry_fields.h"
#include "zip/le.h"
#include "zip/records.h"
#include "zip/short_bytes.h"

namespace pelmorix {

/// A 32-bit size or offset holding this value has its real value in the ZIP64 extra field;
/// so has a 16-bit count or disk number holding Zip64Escape16.
constexpr uint32_t Zip64Escape32 = 0xFFFFFFFF;
constexpr uint16_t Zip64Escape16 = 0xFFFF;

/// The fields readers compare of a header whose fixed part `Header` (LocalHeader or
/// CentralHeader) lays out, with its name of `nameLength` bytes at `name`: both kinds hold
/// them under the same names.
template <typename Header>
EntryFields ComparedFields(const RecordView& record, const uint8_t* name, uint16_t nameLength) {
  EntryFields fields;
  fields.VersionNeeded = record[Header::VersionNeededToExtract];
  fields.Flags = record[Header::GeneralPurposeBitFlag];
  fields.Method = record[Header::CompressionMethod];
  fields.Time = record[Header::LastModFileTime];
  fields.Date = record[Header::LastModFileDate];
  fields.Crc = record[Header::Crc32];
  fields.CompressedSize = record[Header::CompressedSize];
  fields.UncompressedSize = record[Header::UncompressedSize];
  TakeName(std::span<const uint8_t>(name, nameLength), fields);
  return fields;
}

/// A local header's fixed part in memory.
class LocalHeaderView {
 public:
  /// True when the `available` bytes at `bytes` begin with a whole fixed part, signature first.
  static bool HeldAt(const uint8_t* bytes, size_t available) {
    return available >= LocalHeaderSize && Le32(bytes) == LocalHeaderSig;
  }

  /// `bytes` hold the fixed part from its offset `first` on: 0 where the signature is among
  /// them, SignatureSize where it was read apart.
  explicit LocalHeaderView(const uint8_t* bytes, uint32_t first = 0) : record_(bytes, first) {}

  const RecordView& Record() const { return record_; }
  uint16_t Flags() const { return record_[LocalHeader::GeneralPurposeBitFlag]; }
  uint32_t Crc() const { return record_[LocalHeader::Crc32]; }
  uint32_t CompressedSize() const { return record_[LocalHeader::CompressedSize]; }
  uint32_t UncompressedSize() const { return record_[LocalHeader::UncompressedSize]; }
  uint16_t NameLength() const { return record_[LocalHeader::FileNameLength]; }
  uint16_t ExtraLength() const { return record_[LocalHeader::ExtraFieldLength]; }

  /// The sizes and CRC follow the data, in a data descriptor (general purpose bit 3).
  bool DataDescriptor() const { return (Flags() & DataDescriptorFlag) != 0; }
  /// Either size holds the ZIP64 escape.
  bool SizesEscaped() const {
    return CompressedSize() == Zip64Escape32 || UncompressedSize() == Zip64Escape32;
  }
  /// How many bytes the name, the extra field and the data take up behind the fixed part.
  uint64_t Behind() const { return uint64_t{NameLength()} + ExtraLength() + CompressedSize(); }
  /// The name lies within the `room` bytes behind the fixed part.
  bool NameWithin(size_t room) const { return NameLength() <= room; }
  /// The name, the extra field and the data lie within the `room` bytes behind the fixed part.
  bool DataWithin(uint64_t room) const { return Behind() <= room; }

  /// The fields readers compare with the central header's, with the name `name`.
  EntryFields Compared(const uint8_t* name) const {
    return ComparedFields<LocalHeader>(record_, name, NameLength());
  }

 private:
  RecordView record_;
};

/// A central header's fixed part in memory.
class CentralHeaderView {
 public:
  /// True when the `available` bytes at `bytes` begin with a whole fixed part, signature first.
  static bool HeldAt(const uint8_t* bytes, size_t available) {
    return available >= CentralHeaderSize && Le32(bytes) == CentralHeaderSig;
  }

  /// `bytes` hold the fixed part from its offset `first` on, as for LocalHeaderView.
  explicit CentralHeaderView(const uint8_t* bytes, uint32_t first = 0) : record_(bytes, first) {}

  const RecordView& Record() const { return record_; }
  uint16_t VersionNeeded() const { return record_[CentralHeader::VersionNeededToExtract]; }
  uint32_t Crc() const { return record_[CentralHeader::Crc32]; }
  uint32_t CompressedSize() const { return record_[CentralHeader::CompressedSize]; }
  uint32_t UncompressedSize() const { return record_[CentralHeader::UncompressedSize]; }
  uint16_t NameLength() const { return record_[CentralHeader::FileNameLength]; }
  uint16_t ExtraLength() const { return record_[CentralHeader::ExtraFieldLength]; }
  uint16_t CommentLength() const { return record_[CentralHeader::FileCommentLength]; }
  uint16_t Disk() const { return record_[CentralHeader::DiskNumberStart]; }
  uint32_t LocalOffset() const { return record_[CentralHeader::RelativeOffsetOfLocalHeader]; }
  /// The low byte of the external file attributes, which holds the MS-DOS bits.
  uint8_t DosAttributes() const {
    return *record_.At(CentralHeader::ExternalFileAttributes.Offset);
  }

  /// The entry was made under MS-DOS, so its attribute byte holds MS-DOS bits.
  bool MadeUnderMsDos() const {
    return pelmorix::MadeUnderMsDos(record_[CentralHeader::VersionMadeBy]);
  }
  /// The entry carries one of the MS-DOS attribute bits `clearable` (ClearableAttributes).
  bool AttributesToClear(uint8_t clearable) const {
    return MadeUnderMsDos() && (DosAttributes() & clearable) != 0;
  }
  /// Neither an extra field nor a file comment follows the name.
  bool NameOnly() const { return Le32(record_.At(CentralHeader::ExtraFieldLength.Offset)) == 0; }
  /// The whole header's size: fixed part, name, extra field and file comment.
  uint64_t WholeSize() const {
    return uint64_t{CentralHeaderSize} + NameLength() + ExtraLength() + CommentLength();
  }
  /// The name lies within the `room` bytes behind the fixed part.
  bool NameWithin(size_t room) const { return NameLength() <= room; }
  bool CompressedSizeEscaped() const { return CompressedSize() == Zip64Escape32; }
  bool UncompressedSizeEscaped() const { return UncompressedSize() == Zip64Escape32; }
  bool LocalOffsetEscaped() const { return LocalOffset() == Zip64Escape32; }

  /// The fields readers compare with the local header's, with the name `name`.
  EntryFields Compared(const uint8_t* name) const {
    return ComparedFields<CentralHeader>(record_, name, NameLength());
  }

 private:
  RecordView record_;
};

// The extra field's and the file comment's lengths stand side by side: NameOnly reads both.
static_assert(CentralHeader::FileCommentLength.Offset ==
              CentralHeader::ExtraFieldLength.Offset + 2);

/// HeadersAgree where the two blocks of compared fields differ somewhere.
bool HeadersAgreeFieldByField(const LocalHeaderView& local, const uint8_t* localName,
                              const CentralHeaderView& central, const uint8_t* centralName);

/// True when the central header `central` with the name `centralName` describes the local
/// header `local` with `localName` as EntryFieldsAgree judges. Every field is compared
/// exactly, the name byte for byte: where the two blocks of compared fields are equal, as
/// they mostly are, one comparison of each and of the names settles it.
inline bool HeadersAgree(const LocalHeaderView& local, const uint8_t* localName,
                         const CentralHeaderView& central, const uint8_t* centralName) {
  const RecordView& l = local.Record();
  const RecordView& c = central.Record();
  // Mostly the blocks are equal byte for byte, and the names too.
  if (l[LocalHeader::VersionNeededToExtract] <= c[CentralHeader::VersionNeededToExtract] &&
      SameBytes(l.At(LocalHeader::GeneralPurposeBitFlag.Offset),
                c.At(CentralHeader::GeneralPurposeBitFlag.Offset), ComparedBlockSize)) {
    return SameBytes(localName, centralName, local.NameLength());
  }
  return HeadersAgreeFieldByField(local, localName, central, centralName);
}

}  // namespace pelmorix
