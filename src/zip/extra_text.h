// The parts of a central header's extra field that mainstream readers show as text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "zip/records.h"

namespace pelmorix {

namespace extra_text {

constexpr uint16_t UnicodeCommentId = 0x6375;
constexpr uint16_t QdosId = 0xFB4A;
constexpr uint16_t ZipItId = 0x2605;
constexpr uint16_t ZipItShortId = 0x2705;
constexpr uint16_t VmsVersionId = 0x4D49;
constexpr uint16_t SmartZipId = 0x4D63;
constexpr uint16_t UnicodePathId = 0x7075;

// A SmartZip subfield is exactly this long; the length of its name stands at
// SmartZipNameLengthAt and the name, of at most SmartZipNameMost bytes, behind it.
constexpr size_t SmartZipSize = 64;
constexpr size_t SmartZipNameLengthAt = 32;
constexpr size_t SmartZipNameMost = 31;

// A version byte and the CRC-32 of the standard field stand in front of a Unicode
// subfield's text.
constexpr size_t UnicodeTextAt = 5;

inline bool BeginsWith(std::span<const uint8_t> data, const char (&tag)[5]) {
  return data.size() >= 4 && std::memcmp(data.data(), tag, 4) == 0;
}

// Calls `visit` with the header ID, the data's offset in `extra` and the data of every
// subfield, in file order; a subfield running past the extra field's end is cut there.
//
// Subfields often come in runs of one ID and size. A subfield header equal in all its bytes
// to the one before is not taken apart again: its ID and size are the ones already known, so
// where the next subfield begins does not wait on reading this one's size. Inlined into each
// caller, so that its visitor's work joins the loop.
template <typename Visit>
[[gnu::always_inline]] inline void ForEachSubfield(std::span<const uint8_t> extra, Visit visit) {
  static_assert(ExtraBlockHeaderSize == 4 && ExtraBlock::HeaderId.Offset == 0 &&
                ExtraBlock::DataSize.Offset == 2);
  size_t at = 0;
  uint32_t header = 0;
  uint16_t id = 0;
  size_t declared = 0;
  bool known = false;
  while (at + ExtraBlockHeaderSize <= extra.size()) {
    const uint32_t bytes = Le32(&extra[at]);
    if (!known || bytes != header) {
      const RecordView block(&extra[at]);
      header = bytes;
      id = block[ExtraBlock::HeaderId];
      declared = block[ExtraBlock::DataSize];
      known = true;
    }
    const size_t dataAt = at + ExtraBlockHeaderSize;
    const size_t size = std::min<size_t>(declared, extra.size() - dataAt);
    visit(id, dataAt, extra.subspan(dataAt, size));
    at = dataAt + size;
  }
}

}  // namespace extra_text

/// Calls `visit`, in file order, with the offset (from the extra field's first byte) and the
/// length of every nonempty span of `extra` that a reader shows as text: the comment text of
/// subfield 0x6375, the QDOS subtype of 0xFB4A, the long name of a ZipIt 0x2605 or 0x2705
/// subfield, the version information of a VMSV 0x4D49 subfield and the Mac long file name of
/// a SmartZip 0x4D63 subfield, a subfield running past the extra field's end cut there; and
/// `visitName` with the text of every Unicode Path subfield (0x7075), which readers take as
/// the entry's name.
template <typename Visit, typename VisitName>
[[gnu::always_inline]] inline void ForEachShownText(std::span<const uint8_t> extra, Visit visit,
                                                    VisitName visitName) {
  using namespace extra_text;
  auto add = [&](size_t dataAt, size_t from, size_t length) {
    if (length > 0) visit(static_cast<uint32_t>(dataAt + from), static_cast<uint16_t>(length));
  };
  ForEachSubfield(extra, [&](uint16_t id, size_t dataAt, std::span<const uint8_t> data) {
    const size_t size = data.size();
    switch (id) {
      case UnicodeCommentId:
        if (size > UnicodeTextAt) add(dataAt, UnicodeTextAt, size - UnicodeTextAt);
        break;
      case QdosId:
        add(dataAt, 0, std::min<size_t>(4, size));
        break;
      case ZipItId:
      case ZipItShortId:
        if (size >= 5 && BeginsWith(data, "ZPIT")) {
          size_t nameLength = data[4];
          if (size >= nameLength + 13) add(dataAt, 5, nameLength);
        }
        break;
      case VmsVersionId:
        if (size >= 16 && BeginsWith(data, "VMSV")) add(dataAt, 12, 4);
        break;
      case SmartZipId:
        // zipinfo copies the name's room and ends it at the length; a length past the room
        // leaves all of the room shown.
        if (size == SmartZipSize && BeginsWith(data, "dZip")) {
          add(dataAt, SmartZipNameLengthAt + 1,
              std::min<size_t>(data[SmartZipNameLengthAt], SmartZipNameMost));
        }
        break;
      case UnicodePathId:
        if (size > UnicodeTextAt) visitName(data.subspan(UnicodeTextAt));
        break;
      default:
        break;
    }
  });
}

}  // namespace pelmorix
