// The parts of a central header's extra field that mainstream readers show as text.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pelmorix {

/// Bytes of an extra field shown as text, counted from the extra field's first byte.
struct ExtraTextSpan {
  uint32_t Offset = 0;
  uint16_t Length = 0;
  bool operator==(const ExtraTextSpan&) const = default;
};

/// Finds, in file order, every nonempty span of `extra` that a reader shows as text: the
/// comment text of subfield 0x6375, the QDOS subtype of 0xFB4A, the long name of a ZipIt
/// 0x2605 or 0x2705 subfield, the version information of a VMSV 0x4D49 subfield and the Mac
/// long file name of a SmartZip 0x4D63 subfield. A subfield running past the extra field's
/// end is cut there.
std::vector<ExtraTextSpan> ShownExtraText(std::span<const uint8_t> extra);

/// True when the text of an Info-ZIP Unicode Path subfield (0x7075) in `extra` holds ESC:
/// readers take it as the entry's name, and a name cannot be cleaned.
bool UnicodePathHoldsEsc(std::span<const uint8_t> extra);

}  // namespace pelmorix
