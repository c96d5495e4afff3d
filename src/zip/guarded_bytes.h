// An archive's bytes as they now stand, read through the guarded operations, for the rules
// that take any view of an archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fileio/guarded.h"
#include "zip/consistency.h"

namespace pelmorix {

class GuardedBytes : public ArchiveBytes {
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
  uint64_t HeldFrom(uint64_t end) override { return WindowHeldFrom(file_, end); }

 private:
  ArchiveFile& file_;
  uint64_t within_;
  std::optional<uint64_t> size_;
};

}  // namespace pelmorix
