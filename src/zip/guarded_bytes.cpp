#include "zip/guarded_bytes.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace pelmorix {
namespace {

// Guarded positions are 32-bit, and this one lies past the end of any archive they reach.
constexpr uint64_t LargestPosition = 0xFFFFFFFF;

}  // namespace

uint64_t GuardedBytes::Size() {
  if (!size_) {
    uint64_t at = within_;
    std::unique_ptr<uint8_t[]> block(new uint8_t[ReadWindowSize]);  // read into, never cleared
    for (;;) {
      size_t got = ReadAt(at, block.get(), ReadWindowSize);
      at += got;
      if (got < ReadWindowSize) break;
    }
    size_ = at;
  }
  return *size_;
}

size_t GuardedBytes::ReadAt(uint64_t position, uint8_t* buffer, size_t count) {
  if (position >= LargestPosition) return 0;
  SeekTo(file_, static_cast<uint32_t>(position));
  uint32_t most = static_cast<uint32_t>(std::min<uint64_t>(count, LargestPosition - position));
  // One read brings in at most a window's worth: read on until the count or the end.
  uint32_t total = 0;
  while (total < most) {
    uint32_t got = ReadBlock(file_, buffer + total, most - total);
    if (got == 0) break;
    total += got;
  }
  return total;
}

}  // namespace pelmorix
