// An archive's bytes as they now stand, read at any position, for the rules that take any
// view of an archive (a walk's read window, a tail held in memory, a test's string).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zip/records.h"

namespace pelmorix {

/// The bytes of an archive as they now stand, read at any position.
class ArchiveBytes {
 public:
  /// The most bytes one ViewAt gives.
  static constexpr size_t ViewMost = 64 * 1024;

  virtual ~ArchiveBytes() = default;
  /// The archive's size in bytes.
  virtual uint64_t Size() = 0;
  /// Reads up to `count` bytes at `position`; fewer only where the archive ends.
  virtual size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) = 0;
  /// Up to `count` bytes (at most ViewMost) at `position`, fewer only where the archive
  /// ends, valid until the next call on this object. This one reads them through ReadAt
  /// into a buffer of its own; a view of bytes already in memory need not copy them.
  virtual std::span<const uint8_t> ViewAt(uint64_t position, size_t count);
  /// Where the bytes up to `end` that are in memory now begin: ViewAt gives those from there
  /// to `end` (at most ViewMost of them) without a read. `end` itself where the byte in front
  /// of it is not in memory, as this one says of every archive.
  virtual uint64_t HeldFrom(uint64_t end) { return end; }

 private:
  std::vector<uint8_t> view_;
};

/// Reads exactly `count` bytes at `position`; false when the archive ends sooner.
inline bool ReadWhole(ArchiveBytes& bytes, uint64_t position, uint8_t* buffer, size_t count) {
  return bytes.ReadAt(position, buffer, count) == count;
}

/// True when the record signature `signature` starts at `position`.
bool SignatureAt(ArchiveBytes& bytes, uint64_t position, ZipSignature signature);

}  // namespace pelmorix
