// Names and file specs as they are shown: control bytes in caret notation, and the C1
// controls in the M- notation of `cat -v`.
#pragma once

#include <string>
#include <string_view>

namespace pelmorix {

/// Which bytes from 0x80 up are shown in notation.
enum class ControlNotation {
  Standard,  ///< only the UTF-8 form of a C1 control (C2 80 to C2 9F)
  Strict,    ///< also the raw bytes 0x80 to 0x9F, which an 8-bit terminal takes for C1
};

/// Appends to `shown` `text` with each control byte (0x00 to 0x1F, and 0x7F) shown as a caret and a
/// character, as Info-ZIP shows names: ESC as ^[, LF as ^J, DEL as ^?. A C1 control in
/// UTF-8 (C2 80 to C2 9F), which a UTF-8 terminal obeys as ESC [ and its kin, is shown as
/// `cat -v` shows its two bytes: C2 9B as M-BM-^[. Under Strict the raw bytes 0x80 to
/// 0x9F are shown the same way (0x9B as M-^[). Every other byte stays as it is: code page
/// letters (CP437's 0x80 to 0x9F are letters such as é and ¢) and the rest of UTF-8.
inline void AppendCaretNotation(std::string& shown, std::string_view text,
                                ControlNotation mode = ControlNotation::Standard) {
  auto isC1 = [](unsigned char byte) { return byte >= 0x80 && byte <= 0x9F; };
  // Most names hold no byte that may be shown otherwise: up to the first one, the text is
  // copied whole.
  size_t plain = 0;
  for (; plain < text.size(); ++plain) {
    const auto byte = static_cast<unsigned char>(text[plain]);
    if (byte < 0x20 || byte == 0x7F || byte == 0xC2 ||
        (mode == ControlNotation::Strict && isC1(byte))) {
      break;
    }
  }
  shown.append(text.substr(0, plain));
  if (plain == text.size()) return;
  auto meta = [&shown](unsigned char byte) {  // cat -v's form of a byte from 0x80 up
    shown += "M-";
    if (byte >= 0xA0) {
      shown += static_cast<char>(byte - 0x80);  // a lead byte of UTF-8 here: 0xC2 as M-B
    } else {
      shown += '^';
      shown += static_cast<char>(byte - 0x80 + 0x40);
    }
  };
  for (size_t i = plain; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      shown += '^';
      shown += static_cast<char>(byte ^ 0x40);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               isC1(static_cast<unsigned char>(text[i + 1]))) {
      meta(byte);
      meta(static_cast<unsigned char>(text[++i]));
    } else if (mode == ControlNotation::Strict && isC1(byte)) {
      meta(byte);
    } else {
      shown += text[i];
    }
  }
}

/// `text` in caret notation, as AppendCaretNotation gives it.
inline std::string CaretNotation(std::string_view text,
                                 ControlNotation mode = ControlNotation::Standard) {
  std::string shown;
  AppendCaretNotation(shown, text, mode);
  return shown;
}

}  // namespace pelmorix
