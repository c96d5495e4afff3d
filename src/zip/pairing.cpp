#include "zip/pairing.h"

#include <algorithm>

namespace pelmorix {

bool LocalHeaderPairing::DescribeOutOfOrder(uint32_t position) {
  const auto it = std::lower_bound(positions_.begin(), positions_.end(), position);
  if (it == positions_.end() || *it != position) {
    broken_ = true;
    return false;
  }
  return DescribeAt(static_cast<size_t>(it - positions_.begin()));
}

void LocalHeaderPairing::Clear() {
  positions_.clear();
  described_.clear();
  next_ = 0;
  describedCount_ = 0;
  broken_ = false;
}

}  // namespace pelmorix
