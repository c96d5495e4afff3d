#include "zip/extra_text.h"

#include <cstring>

namespace pelmorix {

std::vector<ExtraTextSpan> ShownExtraText(std::span<const uint8_t> extra) {
  std::vector<ExtraTextSpan> spans;
  ForEachShownText(
      extra,
      [&](uint32_t offset, uint16_t length) {
        spans.push_back({offset, length});
      },
      [](std::span<const uint8_t>) {});
  return spans;
}

bool UnicodePathHoldsEsc(std::span<const uint8_t> extra) {
  bool found = false;
  ForEachShownText(
      extra, [](uint32_t, uint16_t) {},
      [&](std::span<const uint8_t> name) {
        if (std::memchr(name.data(), 0x1B, name.size()) != nullptr) found = true;
      });
  return found;
}

}  // namespace pelmorix
