#include "zip/guarded_bytes.h"

#include <algorithm>

namespace pelmorix {
namespace {

// Guarded positions are 32-bit, and this one lies past the end of any archive they reach.
constexpr uint64_t LargestPosition = 0xFFFFFFFF;

}  // namespace

uint64_t GuardedBytes::Size() {
  if (!size_) {
    uint64_t at = within_;
    for (;;) {
      size_t got = ViewAt(at, ViewMost).size();
      at += got;
      if (got < ViewMost) break;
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

std::span<const uint8_t> GuardedBytes::ViewAt(uint64_t position, size_t count) {
  if (position >= LargestPosition) return {};
  SeekTo(file_, static_cast<uint32_t>(position));
  // Within one window, one read brings in all a view asks for, up to the archive's end.
  static_assert(ViewMost <= ReadWindowSize);
  uint32_t most = static_cast<uint32_t>(
      std::min<uint64_t>(std::min(count, ViewMost), LargestPosition - position));
  return ViewBlock(file_, most);
}

}  // namespace pelmorix
