#include "zip/pairing.h"

#include <algorithm>

namespace pelmorix {

bool LocalHeaderPairing::Describe(uint32_t position) {
  size_t at = next_;
  if (at >= positions_.size() || positions_[at] != position) {
    auto it = std::lower_bound(positions_.begin(), positions_.end(), position);
    if (it == positions_.end() || *it != position) {
      broken_ = true;
      return false;
    }
    at = static_cast<size_t>(it - positions_.begin());
  }
  if (described_[at]) {
    broken_ = true;
    return false;
  }
  described_[at] = true;
  ++describedCount_;
  next_ = at + 1;
  return true;
}

void LocalHeaderPairing::Clear() {
  positions_.clear();
  described_.clear();
  next_ = 0;
  describedCount_ = 0;
  broken_ = false;
}

}  // namespace pelmorix
