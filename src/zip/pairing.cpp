/*
 * Handles central headers that leave the order of their local headers, by binary search and a
 * bitmap of described positions, and resets the pairing for reuse.
 */
#include "zip/pairing.h"

#include <algorithm>

namespace pelmorix {

bool LocalHeaderPairing::DescribeOutOfOrder(uint32_t position) {
  const auto it = std::lower_bound(positions_.begin(), positions_.end(), position);
  if (it == positions_.end() || *it != position) {
    broken_ = true;
    return false;
  }
  const auto at = static_cast<size_t>(it - positions_.begin());
  // The descriptions in order since the last one out of order are marked now.
  if (marks_.size() < (positions_.size() + 63) / 64) marks_.resize((positions_.size() + 63) / 64);
  // Must precede the test below: after 0 and 1 are described in order, describing 0 again is
  // caught only through these marks.
  for (size_t i = runStart_; i < next_; ++i) Mark(i);
  marksEnd_ = std::max(marksEnd_, next_);
  if (at < marksEnd_ && Marked(at)) {
    broken_ = true;
    return false;
  }
  Mark(at);
  marksEnd_ = std::max(marksEnd_, at + 1);
  // In-order matching resumes behind this entry: with three locals, describing index 2, then 0,
  // leaves index 1 to the fast path.
  next_ = at + 1;
  runStart_ = next_;
  ++describedCount_;
  return true;
}

void LocalHeaderPairing::Clear() {
  positions_.clear();
  marks_.clear();
  marksEnd_ = 0;
  runStart_ = 0;
  next_ = 0;
  describedCount_ = 0;
  broken_ = false;
}

}  // namespace pelmorix
