// Names and file specs as they are shown: control bytes in caret notation, and the C1
// controls in the M- notation of `cat -v`.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pelmorix {

/// Which bytes from 0x80 up are shown in notation.
enum class ControlNotation {
  Standard,  ///< only the UTF-8 form of a C1 control (C2 80 to C2 9F)
  Strict,    ///< also the raw bytes 0x80 to 0x9F, which an 8-bit terminal takes for C1
};

/// True when none of the 8 bytes at `bytes` is a control (0x00 to 0x1F, 0x7F) or has its
/// high bit set.
inline bool PlainAscii(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  constexpr uint64_t Ones = 0x0101010101010101;
  constexpr uint64_t Highs = 0x8080808080808080;
  // The high bit of some byte is set where a byte is below 0x20 (exact, for a bound of at
  // most 0x80), where one is 0x7F, and where one has it set itself.
  const uint64_t del = word ^ (0x7F * Ones);
  const uint64_t flags = ((word - 0x20 * Ones) & ~word) | ((del - Ones) & ~del) | word;
  return (flags & Highs) == 0;
}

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
  // copied whole. Eight bytes at a time while they are ASCII with no control among them;
  // the byte loop decides from the first eight that are not.
  size_t plain = 0;
  while (text.size() - plain >= 8 && PlainAscii(text.data() + plain)) plain += 8;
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
