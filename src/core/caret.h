// Names and file specs as they are shown: control bytes in caret notation.
#pragma once

#include <string>
#include <string_view>

namespace pelmorix {

/// `text` with each control byte (0x00 to 0x1F, and 0x7F) shown as a caret and a
/// character, as Info-ZIP shows names: ESC as ^[, LF as ^J, DEL as ^?. Bytes from 0x80
/// up (code pages, UTF-8) and every other byte stay as they are.
inline std::string CaretNotation(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      shown += '^';
      shown += static_cast<char>(byte ^ 0x40);
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace pelmorix
