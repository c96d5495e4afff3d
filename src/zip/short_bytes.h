// Short runs of bytes searched and compared in place. Names are mostly a few bytes long, and
// a walk looks at two of them for every entry: for such runs a call into the C library costs
// more than the work, so runs of up to a few words are taken a word at a time here.
#pragma once

#include <array>
#include <bit>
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

#if defined(__GNUC__)
namespace short_bytes {

// GCC's and Clang's vector types.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Words16 = uint64_t __attribute__((vector_size(16)));

inline Bytes16 Load16(const uint8_t* bytes) {
  Bytes16 v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// The first `count` of 16 bytes set, the rest clear, in memory order on a little-endian
// machine.
constexpr Words16 FirstBytes(size_t count) {
  const uint64_t low = count >= 8   ? ~uint64_t{0}
                       : count == 0 ? 0
                                    : ~uint64_t{0} >> (64 - 8 * count);
  const uint64_t high = count <= 8    ? 0
                        : count >= 16 ? ~uint64_t{0}
                                      : ~uint64_t{0} >> (64 - 8 * (count - 8));
  return Words16{low, high};
}

constexpr auto FirstBytesTable = [] {
  std::array<Words16, 17> table{};
  for (size_t count = 0; count <= 16; ++count) table[count] = FirstBytes(count);
  return table;
}();

}  // namespace short_bytes
#endif

/// HoldsByte where `readable` bytes can be read at `bytes` (the run and what lies behind it,
/// at least `count`): a run of at most 16 bytes with 16 readable is looked at in one vector
/// comparison, the bytes behind it masked off.
inline bool HoldsByteWithin(const uint8_t* bytes, size_t count, size_t readable, uint8_t value) {
#if defined(__GNUC__)
  if constexpr (std::endian::native == std::endian::little) {
    using namespace short_bytes;
    if (count <= 16 && readable >= 16) {
      const Bytes16 wanted = Bytes16{} + value;
      const Words16 found =
          reinterpret_cast<Words16>(Load16(bytes) == wanted) & FirstBytesTable[count];
      return (found[0] | found[1]) != 0;
    }
  }
#endif
  return HoldsByte(bytes, count, value);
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
