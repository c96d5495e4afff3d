// The pairing of a forward walk's central headers with the local headers it met before them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmorix {

/// Pairs the central headers of a walk with the local headers it met before them, comparing
/// each pair's fields exactly. A forward walk meets its local headers in the order of their
/// positions, so that all it keeps of each is its position and, once central headers come out
/// of that order, whether one described it: five bytes an entry at most, and nothing of the
/// names.
class LocalHeaderPairing {
 public:
  /// Makes room for `count` local headers at once (for at most a million of them), so that
  /// the positions of a large archive's headers are not copied again and again as they grow.
  void ExpectLocals(uint64_t count) {
    constexpr uint64_t Most = uint64_t{1} << 20;
    const auto want = static_cast<size_t>(count < Most ? count : Most);
    if (positions_.capacity() < want) positions_.reserve(want);
  }
  /// Records a local header met at `position`, past every one recorded before.
  void AddLocal(uint32_t position) {
    if (!positions_.empty() && position <= positions_.back()) broken_ = true;
    positions_.push_back(position);
  }
  /// Marks the local header recorded at `position` as described; false (which stays) when
  /// none was recorded there or a central header described it already. Central headers that
  /// come in the order of their local headers find theirs at once.
  bool Describe(uint32_t position) {
    if (next_ < positions_.size() && positions_[next_] == position) {
      // Described already only where a description out of order marked it.
      if (next_ < marksEnd_ && Marked(next_)) {
        broken_ = true;
        return false;
      }
      ++next_;
      ++describedCount_;
      return true;
    }
    return DescribeOutOfOrder(position);
  }
  /// Makes the pairing fail for good: a central header disagreed with its local header.
  void Break() { broken_ = true; }
  /// True when every central header described a local header of its own and agreed with it,
  /// and `centralCount` central headers described every local header met.
  bool Complete(uint64_t centralCount) const {
    return !broken_ && describedCount_ == positions_.size() && centralCount == positions_.size();
  }
  /// The position of the local header recorded after the one described last; UINT32_MAX
  /// where there is none.
  uint32_t NextLocal() const { return next_ < positions_.size() ? positions_[next_] : UINT32_MAX; }
  void Clear();

 private:
  // Describe for a position that is not the one after the one described last.
  bool DescribeOutOfOrder(uint32_t position);

  bool Marked(size_t at) const { return (marks_[at / 64] >> (at % 64) & 1) != 0; }
  void Mark(size_t at) { marks_[at / 64] |= uint64_t{1} << (at % 64); }

  std::vector<uint32_t> positions_;
  // A mark for each position described, 64 to a word: made only once a description comes out
  // of order. Those in order since the last one out of order, [runStart_, next_), are marked
  // then; none at or past marksEnd_ is marked.
  std::vector<uint64_t> marks_;
  size_t marksEnd_ = 0;
  size_t runStart_ = 0;
  size_t next_ = 0;  // the local header after the one described last
  size_t describedCount_ = 0;
  bool broken_ = false;
};

}  // namespace pelmorix
