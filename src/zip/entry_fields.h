// What a local header and the central header describing it must agree on, and the
// comparison readers make of the two.
#pragma once

#include <cstdint>
#include <span>

#include "zip/records.h"

namespace pelmorix {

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

}  // namespace pelmorix
