// An archive's bytes as they now stand, read through the guarded operations, for the rules
// that take any view of an archive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "fileio/guarded.h"
#include "zip/archive_bytes.h"
#include "zip/end_record.h"

namespace pelmorix {

class GuardedBytes final : public ArchiveBytes {
 public:
  /// `within` is a position known to lie within the archive: its size is found by reading
  /// on from there, unless `size` gives it.
  GuardedBytes(ArchiveFile& file, uint64_t within, std::optional<uint64_t> size = std::nullopt)
      : file_(file), within_(within), size_(size) {}

  uint64_t Size() override;
  /// Reads on across read windows, so fewer than `count` bytes come only at the end.
  size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override;
  /// The bytes as the read window holds them, brought in as ReadAt brings them in.
  std::span<const uint8_t> ViewAt(uint64_t position, size_t count) override;
  /// The read window's start, where it holds the bytes up to `end`.
  // No further back than one view reaches: a window may hold a little more than that.
  uint64_t HeldFrom(uint64_t end) override {
    return std::max(file_.WindowHeldFrom(end), end - std::min<uint64_t>(end, ViewMost));
  }

 private:
  ArchiveFile& file_;
  uint64_t within_;
  std::optional<uint64_t> size_;
};

/// Reads exactly `count` bytes at `position` through the guarded operations; false when the
/// archive ends sooner.
bool ReadWhole(ArchiveFile& file, uint64_t position, uint8_t* buffer, size_t count);

/// True when the record signature `signature` starts at `position`, read through the
/// guarded operations.
bool SignatureAt(ArchiveFile& file, uint64_t position, ZipSignature signature);

/// Makes elements that are given no value without one: bytes that a read fills as soon as
/// they are made are not set to zero first.
template <typename T>
struct UnzeroedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <typename U>
  UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

/// The file's last bytes, where readers look for end records, read once.
struct ArchiveTail {
  uint64_t Start = 0;  ///< where they start in the file
  /// The last EndRecordAndLocatorSearchSpan bytes, or the whole file; empty where they could
  /// not all be read.
  std::vector<uint8_t, UnzeroedAllocator<uint8_t>> Bytes;
  uint64_t Writes = 0;  ///< the archive's writes when they were read
};

/// Reads the last EndRecordAndLocatorSearchSpan bytes of an archive of `size` bytes (all of a
/// shorter one) into `tail`: what the read window holds of them is taken from there, the rest with
/// one read, through the window only where it holds none of them and can hold them all.
/// False when the archive ends sooner.
bool ReadArchiveTail(ArchiveFile& file, uint64_t size, ArchiveTail& tail);

/// The archive's bytes with its last ones served from a tail read into memory, and the rest
/// read through the guarded operations.
class TailBytes : public ArchiveBytes {
 public:
  TailBytes(ArchiveFile& file, const ArchiveTail& tail, uint64_t size)
      : rest_(file, tail.Start, size), tail_(tail), size_(size) {}

  uint64_t Size() override { return size_; }
  size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override;
  std::span<const uint8_t> ViewAt(uint64_t position, size_t count) override;

 private:
  // What the tail holds of [position, position + count): all of it up to the file's end.
  std::span<const uint8_t> Held(uint64_t position, size_t count) const;

  GuardedBytes rest_;
  const ArchiveTail& tail_;
  uint64_t size_;
};

}  // namespace pelmorix
