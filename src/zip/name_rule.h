// Whether a name readers print carries what the walks' cleaning removes from text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zip/short_bytes.h"
#include "zip/strict_scrub.h"

namespace pelmorix {

/// True when the name `bytes` of `count` bytes holds ESC, or with strict cleaning
/// (`strictNames`) any control NameHasControls finds: readers print names raw, and a name
/// cannot be cleaned.
inline bool NameUnsafe(bool strictNames, const uint8_t* bytes, size_t count) {
  constexpr uint8_t Esc = 0x1B;
  if (strictNames) return NameHasControls(std::span<const uint8_t>(bytes, count));
  return HoldsByte(bytes, count, Esc);
}

/// NameUnsafe where `readable` bytes, at least `count`, can be read at `bytes`.
inline bool NameUnsafeWithin(bool strictNames, const uint8_t* bytes, size_t count,
                             size_t readable) {
  constexpr uint8_t Esc = 0x1B;
  if (strictNames) return NameHasControls(std::span<const uint8_t>(bytes, count));
  return HoldsByteWithin(bytes, count, readable, Esc);
}

}  // namespace pelmorix
