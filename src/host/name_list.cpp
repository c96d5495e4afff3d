#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/host.h"

namespace pelmorix {

// Names are put in the order of their keys by a radix sort, a byte of the key a pass from the
// last: no comparison of two names, whose outcome in a folder of random names no processor
// foresees, and a pass skipped wherever all keys share that byte, as the names of a file area
// share their first letters. Names whose keys are equal, which share their first eight
// bytes, are then sorted by the rest. A short list is sorted by comparison alone.
void NameList::Sort() {
  auto byName = [this](const Span& a, const Span& b) {
    if (a.Key != b.Key) return a.Key < b.Key;
    return View(a) < View(b);
  };
  constexpr size_t ShortList = 256;
  if (spans_.size() <= ShortList) {
    std::sort(spans_.begin(), spans_.end(), byName);
    return;
  }
  constexpr size_t KeyBytes = sizeof(uint64_t);
  std::array<std::array<uint32_t, 256>, KeyBytes> counts{};
  for (const Span& span : spans_) {
    for (size_t byte = 0; byte < KeyBytes; ++byte) ++counts[byte][(span.Key >> (8 * byte)) & 0xFF];
  }
  std::vector<Span> other(spans_.size());
  for (size_t byte = 0; byte < KeyBytes; ++byte) {
    std::array<uint32_t, 256>& count = counts[byte];
    const uint64_t first = (spans_.front().Key >> (8 * byte)) & 0xFF;
    if (count[first] == spans_.size()) continue;  // every key holds the same byte here
    // Where each byte's keys start, then each span in its place, in the order it came.
    uint32_t start = 0;
    for (uint32_t& c : count) {
      const uint32_t n = c;
      c = start;
      start += n;
    }
    for (const Span& span : spans_) other[count[(span.Key >> (8 * byte)) & 0xFF]++] = span;
    spans_.swap(other);
  }
  for (size_t from = 0; from < spans_.size();) {
    size_t to = from + 1;
    while (to < spans_.size() && spans_[to].Key == spans_[from].Key) ++to;
    if (to - from > 1) {
      std::sort(spans_.begin() + static_cast<ptrdiff_t>(from),
                spans_.begin() + static_cast<ptrdiff_t>(to), byName);
    }
    from = to;
  }
}

}  // namespace pelmorix
