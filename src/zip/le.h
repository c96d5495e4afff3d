// Little-endian fields of archive records.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace pelmorix {

// On a little-endian host a field is one load of its bytes as they stand; elsewhere it is
// put together byte by byte.
template <typename T>
inline T LeField(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
  } else {
    T value = 0;
    for (unsigned i = 0; i < sizeof value; ++i) value |= static_cast<T>(T{p[i]} << (8 * i));
    return value;
  }
}

inline uint16_t Le16(const uint8_t* p) { return LeField<uint16_t>(p); }
inline uint32_t Le32(const uint8_t* p) { return LeField<uint32_t>(p); }
inline uint64_t Le64(const uint8_t* p) { return LeField<uint64_t>(p); }

}  // namespace pelmorix
