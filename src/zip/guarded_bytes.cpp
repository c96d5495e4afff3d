#include "zip/guarded_bytes.h"

#include <algorithm>
#include <cstring>

namespace pelmorix {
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
  file_.SeekTo(position);
  // One read brings in at most a window's worth: read on until the count or the end.
  size_t total = 0;
  while (total < count) {
    const uint32_t got = file_.ReadBlock(
        buffer + total, static_cast<uint32_t>(std::min<size_t>(count - total, ReadWindowSize)));
    if (got == 0) break;
    total += got;
  }
  return total;
}

std::span<const uint8_t> GuardedBytes::ViewAt(uint64_t position, size_t count) {
  file_.SeekTo(position);
  // Within one window, one read brings in all a view asks for, up to the archive's end.
  static_assert(ViewMost <= ReadWindowSize);
  return file_.ViewBlock(static_cast<uint32_t>(std::min(count, ViewMost)));
}

bool ReadWhole(ArchiveFile& file, uint64_t position, uint8_t* buffer, size_t count) {
  GuardedBytes bytes(file, position);
  return bytes.ReadAt(position, buffer, count) == count;
}

bool SignatureAt(ArchiveFile& file, uint64_t position, ZipSignature signature) {
  GuardedBytes bytes(file, position);
  return SignatureAt(static_cast<ArchiveBytes&>(bytes), position, signature);
}

namespace {

// ReadArchiveTail, its bytes left as they came where it gives false.
bool ReadTailBytes(ArchiveFile& file, uint64_t size, ArchiveTail& tail) {
  tail.Start = size - std::min<uint64_t>(size, EndRecordAndLocatorSearchSpan);
  tail.Bytes.resize(static_cast<size_t>(size - tail.Start));
  tail.Writes = file.Writes();
  GuardedBytes bytes(file, tail.Start, size);
  // The bytes the window holds up to the end need no read.
  const uint64_t held = std::max(bytes.HeldFrom(size), tail.Start);
  if (held < size) {
    const std::span<const uint8_t> view = bytes.ViewAt(held, static_cast<size_t>(size - held));
    if (view.size() != size - held) return false;
    std::memcpy(tail.Bytes.data() + (held - tail.Start), view.data(), view.size());
  }
  const uint64_t missing = held - tail.Start;
  if (missing == 0) return true;
  // Where the window holds none of them (as when the archive was just opened) and they are
  // within its reach, they come in through it, which then serves the directory and the
  // local headers of a small archive; else straight into memory with one read, leaving the
  // window as it is.
  if (held == size && missing <= ReadWindowSize) {
    return bytes.ReadAt(tail.Start, tail.Bytes.data(), static_cast<size_t>(missing)) == missing;
  }
  file.SeekTo(tail.Start);
  return file.ReadPastWindow(tail.Bytes.data(), static_cast<uint32_t>(missing)) == missing;
}

}  // namespace

bool ReadArchiveTail(ArchiveFile& file, uint64_t size, ArchiveTail& tail) {
  if (ReadTailBytes(file, size, tail)) return true;
  tail.Bytes.clear();  // bytes a read did not reach hold nothing that was read
  return false;
}

size_t TailBytes::ReadAt(uint64_t position, uint8_t* buffer, size_t count) {
  if (position < tail_.Start) return rest_.ReadAt(position, buffer, count);
  std::span<const uint8_t> held = Held(position, count);
  std::copy(held.begin(), held.end(), buffer);
  return held.size();
}

std::span<const uint8_t> TailBytes::ViewAt(uint64_t position, size_t count) {
  if (position < tail_.Start) return rest_.ViewAt(position, count);
  return Held(position, std::min(count, ViewMost));
}

std::span<const uint8_t> TailBytes::Held(uint64_t position, size_t count) const {
  std::span<const uint8_t> bytes(tail_.Bytes);
  const uint64_t at = position - tail_.Start;
  if (at >= bytes.size()) return {};
  return bytes.subspan(static_cast<size_t>(at),
                       static_cast<size_t>(std::min<uint64_t>(count, bytes.size() - at)));
}

}  // namespace pelmorix
