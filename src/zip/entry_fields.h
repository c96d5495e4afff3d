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

}  // namespace pelmorix
