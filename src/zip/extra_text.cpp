#include "zip/extra_text.h"

#include <algorithm>
#include <cstring>

#include "zip/records.h"

namespace pelmorix {
namespace {

constexpr uint16_t UnicodeCommentId = 0x6375;
constexpr uint16_t QdosId = 0xFB4A;
constexpr uint16_t ZipItId = 0x2605;
constexpr uint16_t ZipItShortId = 0x2705;
constexpr uint16_t VmsVersionId = 0x4D49;

bool BeginsWith(std::span<const uint8_t> data, const char (&tag)[5]) {
  return data.size() >= 4 && std::memcmp(data.data(), tag, 4) == 0;
}

}  // namespace

std::vector<ExtraTextSpan> ShownExtraText(std::span<const uint8_t> extra) {
  std::vector<ExtraTextSpan> spans;
  auto add = [&](size_t dataAt, size_t from, size_t length) {
    if (length > 0) {
      spans.push_back({static_cast<uint32_t>(dataAt + from), static_cast<uint16_t>(length)});
    }
  };
  size_t at = 0;
  while (at + ExtraBlockHeaderSize <= extra.size()) {
    const RecordView block(&extra[at]);
    uint16_t id = block[ExtraBlock::HeaderId];
    size_t dataAt = at + ExtraBlockHeaderSize;
    size_t size = std::min<size_t>(block[ExtraBlock::DataSize], extra.size() - dataAt);
    std::span<const uint8_t> data = extra.subspan(dataAt, size);
    switch (id) {
      case UnicodeCommentId:  // a version byte and the CRC-32 of the standard comment first
        if (size > 5) add(dataAt, 5, size - 5);
        break;
      case QdosId:
        add(dataAt, 0, std::min<size_t>(4, size));
        break;
      case ZipItId:
      case ZipItShortId:
        if (size >= 5 && BeginsWith(data, "ZPIT")) {
          size_t nameLength = data[4];
          if (size >= nameLength + 13) add(dataAt, 5, nameLength);
        }
        break;
      case VmsVersionId:
        if (size >= 16 && BeginsWith(data, "VMSV")) add(dataAt, 12, 4);
        break;
      default:
        break;
    }
    at = dataAt + size;
  }
  return spans;
}

}  // namespace pelmorix
