#include "zip/short_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pelmorix {
namespace {

// Every length up to past the word-at-a-time range, the byte looked for (or a differing byte)
// at every place and nowhere, inside a larger buffer whose bytes around the run are the value
// itself: a search or comparison that strays out of the run finds them, and so does a
// vector comparison that does not mask off the bytes it reads behind the run.
TEST(ShortBytesTest, AgreeWithTheCLibraryAtEveryLengthAndPlace) {
  constexpr uint8_t Value = 0x1B;
  for (size_t count = 0; count <= 40; ++count) {
    for (size_t place = 0; place <= count; ++place) {  // place == count: nowhere
      SCOPED_TRACE(::testing::Message() << "count " << count << ", place " << place);
      std::vector<uint8_t> buffer(count + 40, Value);
      uint8_t* run = buffer.data() + 8;
      for (size_t i = 0; i < count; ++i) run[i] = static_cast<uint8_t>('a' + i % 26);
      if (place < count) run[place] = Value;
      const bool holds = std::memchr(run, Value, count) != nullptr;
      EXPECT_EQ(HoldsByte(run, count, Value), holds);
      // With the run alone readable, with 16 bytes, and with the value in every byte behind.
      for (size_t readable : {count, std::max<size_t>(count, 16), count + 32}) {
        EXPECT_EQ(HoldsByteWithin(run, count, readable, Value), holds) << "readable " << readable;
      }

      std::vector<uint8_t> other(buffer);
      uint8_t* second = other.data() + 8;
      // The bytes around the second run differ from the first's.
      for (size_t i = 0; i < 8; ++i) other[i] = other[other.size() - 1 - i] = 0xEE;
      if (place < count) second[place] = static_cast<uint8_t>(second[place] ^ 0x40);
      EXPECT_EQ(SameBytes(run, second, count), std::memcmp(run, second, count) == 0);
    }
  }
}

// The high bit and zero bytes, where a word-at-a-time test is easiest to get wrong.
TEST(ShortBytesTest, FindZeroAndHighBytesExactly) {
  const std::vector<uint8_t> highs(16, 0x80);
  EXPECT_FALSE(HoldsByte(highs.data(), highs.size(), 0x00));
  EXPECT_TRUE(HoldsByte(highs.data(), highs.size(), 0x80));
  std::vector<uint8_t> mixed = {0x01, 0xFF, 0x80, 0x7F, 0x00, 0x81, 0x1A, 0x1C, 0x9B};
  EXPECT_TRUE(HoldsByte(mixed.data(), mixed.size(), 0x00));
  EXPECT_FALSE(HoldsByte(mixed.data(), mixed.size(), 0x1B));
  mixed[4] = 0x02;
  EXPECT_FALSE(HoldsByte(mixed.data(), mixed.size(), 0x00));
  EXPECT_FALSE(HoldsByte(nullptr, 0, 0x1B));
  EXPECT_TRUE(HoldsByteWithin(highs.data(), 16, 16, 0x80));
  EXPECT_FALSE(HoldsByteWithin(highs.data(), 16, 16, 0x00));
  EXPECT_FALSE(HoldsByteWithin(highs.data(), 0, 16, 0x80));
}

}  // namespace
}  // namespace pelmorix
