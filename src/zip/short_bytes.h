// Short runs of bytes searched and compared in place. Names are mostly a few bytes long, and
// a walk looks at two of them for every entry: for such runs a call into the C library costs
// more than the work, so runs of up to a few words are taken a word at a time here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelmorix {

namespace short_bytes {

/// Runs longer than this go to the C library, which is faster on them.
constexpr size_t Longest = 32;

inline uint64_t Word(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// True when some byte of `word` is zero (exact: no byte that is not zero makes it true).
inline bool HasZeroByte(uint64_t word) {
  constexpr uint64_t Ones = 0x0101010101010101;
  constexpr uint64_t Highs = 0x8080808080808080;
  return ((word - Ones) & ~word & Highs) != 0;
}

}  // namespace short_bytes

/// True when the `count` bytes at `bytes` hold `value`.
inline bool HoldsByte(const uint8_t* bytes, size_t count, uint8_t value) {
  using namespace short_bytes;
  if (count > Longest) return std::memchr(bytes, value, count) != nullptr;
  if (count < 8) {
    for (size_t i = 0; i < count; ++i) {
      if (bytes[i] == value) return true;
    }
    return false;
  }
  const uint64_t pattern = uint64_t{0x0101010101010101} * value;
  for (size_t i = 0; i + 8 <= count; i += 8) {
    if (HasZeroByte(Word(bytes + i) ^ pattern)) return true;
  }
  // The last word overlaps the one before it where the count is no multiple of 8.
  return HasZeroByte(Word(bytes + count - 8) ^ pattern);
}

/// True when the `count` bytes at `a` and at `b` are the same.
inline bool SameBytes(const uint8_t* a, const uint8_t* b, size_t count) {
  using namespace short_bytes;
  if (count > Longest) return std::memcmp(a, b, count) == 0;
  if (count < 8) {
    for (size_t i = 0; i < count; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  uint64_t differ = 0;
  for (size_t i = 0; i + 8 <= count; i += 8) differ |= Word(a + i) ^ Word(b + i);
  return (differ | (Word(a + count - 8) ^ Word(b + count - 8))) == 0;
}

}  // namespace pelmorix
