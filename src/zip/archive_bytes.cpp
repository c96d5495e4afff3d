#include "zip/archive_bytes.h"

#include <algorithm>

#include "zip/le.h"

namespace pelmorix {

std::span<const uint8_t> ArchiveBytes::ViewAt(uint64_t position, size_t count) {
  view_.resize(std::min(count, ViewMost));
  return {view_.data(), ReadAt(position, view_.data(), view_.size())};
}

bool SignatureAt(ArchiveBytes& bytes, uint64_t position, ZipSignature signature) {
  uint8_t found[SignatureSize];
  return ReadWhole(bytes, position, found, sizeof found) && Le32(found) == signature;
}

}  // namespace pelmorix
