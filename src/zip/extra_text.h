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

// Calls `visit` with the header ID, the data's offset in `extra`, the data's size and a
// count for every run of subfields, in file order: the run's first subfield has its data at
// that offset, and each after it begins where the one before ends, with the same four header
// bytes (so the same ID and size); the data of subfield k of the run stands at offset
// + k * (ExtraBlockHeaderSize + size). A subfield running past the extra field's end is cut
// there, and is a run of its own.
//
// Subfields often come in runs of one ID and size, thousands of them in a field: a run is
// found by comparing header bytes alone, and its subfields are taken in one loop by the
// visitor, which decides once a run what the ID asks for. Inlined into each caller, so that
// its visitor's work joins the loop.
template <typename Visit>
[[gnu::always_inline]] inline void ForEachSubfieldRun(std::span<const uint8_t> extra, Visit visit) {
  static_assert(ExtraBlockHeaderSize == 4 && ExtraBlock::HeaderId.Offset == 0 &&
                ExtraBlock::DataSize.Offset == 2);
  const uint8_t* const bytes = extra.data();
  const size_t end = extra.size();
  size_t at = 0;
  while (at + ExtraBlockHeaderSize <= end) {
    const uint32_t header = Le32(bytes + at);
    const RecordView block(bytes + at);
    const uint16_t id = block[ExtraBlock::HeaderId];
    const size_t declared = block[ExtraBlock::DataSize];
    const size_t dataAt = at + ExtraBlockHeaderSize;
    if (declared > end - dataAt) {
      visit(id, dataAt, end - dataAt, size_t{1});
      return;
    }
    const size_t stride = ExtraBlockHeaderSize + declared;
    // Every subfield of the run lies whole inside the field: the last begins at `last` at
    // the latest.
    const size_t last = end - stride;
    size_t next = at + stride;
    size_t count = 1;
    for (; next <= last && Le32(bytes + next) == header; next += stride) ++count;
    visit(id, dataAt, declared, count);
    at = next;
  }
}

}  // namespace extra_text

/// Calls `visitRuns`, in file order, with runs of the nonempty spans of `extra` that a reader
/// shows as text: the comment text of subfield 0x6375, the QDOS subtype of 0xFB4A, the long
/// name of a ZipIt 0x2605 or 0x2705 subfield, the version information of a VMSV 0x4D49
/// subfield and the Mac long file name of a SmartZip 0x4D63 subfield, a subfield running past
/// the extra field's end cut there; and `visitName` with the text of every Unicode Path
/// subfield (0x7075), which readers take as the entry's name. A run is given as the offset
/// of its first span (from the extra field's first byte), the length of each, their count
/// and the stride from one to the next: texts that depend on their subfield's data come in
/// runs of one.
template <typename VisitRuns, typename VisitName>
[[gnu::always_inline]] inline void ForEachShownTextRun(std::span<const uint8_t> extra,
                                                       VisitRuns visitRuns, VisitName visitName) {
  using namespace extra_text;
  ForEachSubfieldRun(extra, [&](uint16_t id, size_t firstAt, size_t size, size_t count) {
    const size_t stride = ExtraBlockHeaderSize + size;
    // The texts at `from` in the data of `texts` subfields, of `length` bytes each, the
    // first subfield's data at `dataAt`.
    auto run = [&](size_t dataAt, size_t from, size_t length, size_t texts) {
      if (length > 0) {
        visitRuns(static_cast<uint32_t>(dataAt + from), static_cast<uint16_t>(length), texts,
                  stride);
      }
    };
    // Calls `take` with the data's offset and the data of each subfield of the run.
    auto each = [&](auto take) {
      size_t dataAt = firstAt;
      for (size_t k = 0; k < count; ++k, dataAt += stride) {
        take(dataAt, extra.subspan(dataAt, size));
      }
    };
    switch (id) {
      case UnicodeCommentId:
        if (size > UnicodeTextAt) run(firstAt, UnicodeTextAt, size - UnicodeTextAt, count);
        break;
      case QdosId:
        run(firstAt, 0, std::min<size_t>(4, size), count);
        break;
      case ZipItId:
      case ZipItShortId:
        if (size >= 5) {
          each([&](size_t dataAt, std::span<const uint8_t> data) {
            if (!BeginsWith(data, "ZPIT")) return;
            size_t nameLength = data[4];
            if (size >= nameLength + 13) run(dataAt, 5, nameLength, 1);
          });
        }
        break;
      case VmsVersionId:
        if (size >= 16) {
          each([&](size_t dataAt, std::span<const uint8_t> data) {
            if (BeginsWith(data, "VMSV")) run(dataAt, 12, 4, 1);
          });
        }
        break;
      case SmartZipId:
        // zipinfo copies the name's room and ends it at the length; a length past the room
        // leaves all of the room shown.
        if (size == SmartZipSize) {
          each([&](size_t dataAt, std::span<const uint8_t> data) {
            if (!BeginsWith(data, "dZip")) return;
            run(dataAt, SmartZipNameLengthAt + 1,
                std::min<size_t>(data[SmartZipNameLengthAt], SmartZipNameMost), 1);
          });
        }
        break;
      case UnicodePathId:
        if (size > UnicodeTextAt) {
          each([&](size_t, std::span<const uint8_t> data) {
            visitName(data.subspan(UnicodeTextAt));
          });
        }
        break;
      default:
        break;
    }
  });
}

/// ForEachShownTextRun with `visit` called with the offset and the length of every span, one
/// by one.
template <typename Visit, typename VisitName>
[[gnu::always_inline]] inline void ForEachShownText(std::span<const uint8_t> extra, Visit visit,
                                                    VisitName visitName) {
  ForEachShownTextRun(
      extra,
      [&](uint32_t offset, uint16_t length, size_t count, size_t stride) {
        for (size_t k = 0; k < count; ++k) {
          visit(static_cast<uint32_t>(offset + k * stride), length);
        }
      },
      visitName);
}

}  // namespace pelmorix
