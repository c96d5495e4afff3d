#include "fileio/read_window.h"

#include <algorithm>
#include <cstring>

namespace pelmorix {

uint16_t ReadWindow::WriteStaged(Host& host, HostHandle handle) {
  if (stagedFrom_ == stagedTo_) return 0;
  const uint32_t count = static_cast<uint32_t>(stagedTo_ - stagedFrom_);
  uint32_t put = 0;
  const uint16_t result =
      host.WriteAt(handle, stagedFrom_, bytes_.data() + (stagedFrom_ - start_), count, put);
  if (result == 0) stagedFrom_ = stagedTo_ = 0;
  return result;
}

uint16_t ReadWindow::Fill(Host& host, HostHandle handle, uint64_t position, uint32_t ask) {
  // The window's staged bytes go to disk before it holds others.
  if (uint16_t result = WriteStaged(host, handle)) return result;
  if (bytes_.empty()) bytes_.resize(ReadWindowCapacity);
  uint32_t filled = 0;
  const uint16_t result = host.ReadAt(handle, position, bytes_.data(), ask, filled);
  if (result != 0) {
    filled_ = false;
    return result;
  }
  filled_ = true;
  start_ = position;
  length_ = filled;
  asked_ = ask;
  return 0;
}

bool ReadWindow::Stage(uint64_t position, const uint8_t* bytes, uint32_t count) {
  const uint64_t end = position + count;
  if (!filled_ || position < start_ || end > start_ + length_) return false;
  std::memcpy(bytes_.data() + (position - start_), bytes, count);
  if (stagedFrom_ == stagedTo_) {
    stagedFrom_ = position;
    stagedTo_ = end;
  } else {
    stagedFrom_ = std::min(stagedFrom_, position);
    stagedTo_ = std::max(stagedTo_, end);
  }
  return true;
}

void ReadWindow::Written(uint64_t position, const uint8_t* bytes, uint32_t count) {
  if (count == 0 || !filled_) return;
  const uint64_t end = position + count;
  if (end > End()) {
    filled_ = false;
  } else if (position < End() && end > start_) {
    const uint64_t from = std::max(position, start_);
    std::memcpy(bytes_.data() + (from - start_), bytes + (from - position), end - from);
  }
}

}  // namespace pelmorix
