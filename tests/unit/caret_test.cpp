#include "core/caret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmorix {
namespace {

TEST(CaretNotationTest, ControlsAreShownAndEverythingElseStays) {
  struct Case {
    const char* name;
    std::string text;
    std::string standard;  // as the report and the logs show it
    std::string strict;    // as the strict mode shows it
  };
  const Case cases[] = {
      {"plain name", "A.ZIP", "A.ZIP", "A.ZIP"},
      {"C0 controls and DEL", std::string("\x1b[2J\x01\x1f\x7f", 7), "^[[2J^A^_^?", "^[[2J^A^_^?"},
      {"NUL", std::string("A\0B", 3), "A^@B", "A^@B"},
      {"UTF-8 CSI, the screen cleared",
       "A\xc2\x9b"
       "2J",
       "AM-BM-^[2J", "AM-BM-^[2J"},
      {"first and last C1 in UTF-8", "\xc2\x80\xc2\x9f", "M-BM-^@M-BM-^_", "M-BM-^@M-BM-^_"},
      {"UTF-8 OSC and ST",
       "\xc2\x9d"
       "0;x\xc2\x9c",
       "M-BM-^]0;xM-BM-^\\", "M-BM-^]0;xM-BM-^\\"},
      {"UTF-8 letters after C2 stay", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      {"UTF-8 e acute", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"C2 at the end", "A\xc2", "A\xc2", "A\xc2"},
      {"raw CSI: a CP437 cent sign, strict only",
       "A\x9b"
       "2J",
       "A\x9b"
       "2J",
       "AM-^[2J"},
      {"raw 80 and 9F", "\x80\x9f", "\x80\x9f", "M-^@M-^_"},
      {"raw A0 and up stay", "\xa0\xe9\xff", "\xa0\xe9\xff", "\xa0\xe9\xff"},
      {"C2 before a raw C2 9B", "\xc2\xc2\x9b", "\xc2M-BM-^[", "\xc2M-BM-^["},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaretNotation(c.text), c.standard);
    EXPECT_EQ(CaretNotation(c.text, ControlNotation::Standard), c.standard);
    EXPECT_EQ(CaretNotation(c.text, ControlNotation::Strict), c.strict);
  }
}

TEST(CaretNotationTest, LongNamesAreShownAsTheirPartsAre) {
  // Names of eight bytes and more are looked at a word at a time: any byte, and a UTF-8 C1
  // control and a UTF-8 letter across a word's edge, at every place among plain letters,
  // are shown as they are on their own.
  std::vector<std::string> middles;
  for (int byte = 0; byte < 256; ++byte) middles.emplace_back(1, static_cast<char>(byte));
  middles.emplace_back("\xc2\x9b");
  middles.emplace_back("\xc2\xa9");
  for (const std::string& middle : middles) {
    for (size_t before = 0; before <= 17; ++before) {
      const std::string front(before, 'a');
      const std::string back(17 - before, 'b');
      for (ControlNotation mode : {ControlNotation::Standard, ControlNotation::Strict}) {
        ASSERT_EQ(CaretNotation(front + middle + back, mode),
                  front + CaretNotation(middle, mode) + back)
            << static_cast<int>(static_cast<unsigned char>(middle[0])) << " after " << before;
      }
    }
  }
}

TEST(CaretNotationTest, NoC1ControlIsLeftInWhatIsShown) {
  // Every pair of bytes: nothing shown holds a UTF-8 C1 control, nor, under strict, a raw one.
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      std::string text = {static_cast<char>(first), static_cast<char>(second)};
      for (ControlNotation mode : {ControlNotation::Standard, ControlNotation::Strict}) {
        std::string shown = CaretNotation(text, mode);
        for (size_t i = 0; i < shown.size(); ++i) {
          auto byte = static_cast<unsigned char>(shown[i]);
          ASSERT_FALSE(byte < 0x20 || byte == 0x7F) << first << " " << second;
          if (i + 1 < shown.size()) {
            auto next = static_cast<unsigned char>(shown[i + 1]);
            ASSERT_FALSE(byte == 0xC2 && next >= 0x80 && next <= 0x9F) << first << " " << second;
          }
          if (mode == ControlNotation::Strict) {
            ASSERT_FALSE(byte >= 0x80 && byte <= 0x9F) << first << " " << second;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelmorix
