// The read window on its own: which stretches it holds, what it stages and writes back, and
// how it stays true to the disk after a write.
#include "fileio/read_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "memory_host.h"

namespace pelmorix::testing {
namespace {

// 0123456789 over and over: a byte's value tells where it stands.
std::string Digits(size_t size) {
  std::string bytes(size, '0');
  // Position 12 holds '2' and position 20 holds '0', so a window over [10, 20) reads 0123456789.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('0' + i % 10);
  return bytes;
}

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// A memory host with A.ZIP of 100 digits open, and a window over it.
struct WindowRig {
  MemoryHost host;
  HostHandle handle = -1;
  ReadWindow window;

  WindowRig() {
    host.AddFile("A.ZIP", Digits(100));
    FoundFile found;
    found.Name = found.Path = "A.ZIP";
    FileStamp stamp;
    uint64_t size = 0;
    // EXPECT rather than ASSERT, as gtest's fatal assertions return from the function and cannot
    // stand in a constructor.
    EXPECT_EQ(host.OpenArchive(found, handle, stamp, size), 0);
    // Drops the calls made while opening, so that the tests count and index only what the window
    // itself asks of the host.
    host.calls.clear();
  }
  // Gives back 0 on success, else the code of the host call that failed, whether that was the read
  // or the write back in front of it.
  uint16_t Fill(uint64_t position, uint32_t ask) {
    return window.Fill(host, handle, position, ask);
  }
};

TEST(ReadWindowAloneTest, HoldsNothingBeforeItsFirstFill) {
  WindowRig rig;
  EXPECT_FALSE(rig.window.Filled());
  EXPECT_EQ(rig.window.At(0, 1), nullptr);
  EXPECT_TRUE(rig.window.From(0).empty());
  // With nothing held, HeldFrom hands its argument back: no byte in front of 10 can be had from
  // the window.
  EXPECT_EQ(rig.window.HeldFrom(10), 10u);
  EXPECT_FALSE(rig.window.Stage(0, Bytes("x"), 1));
}

TEST(ReadWindowAloneTest, HoldsExactlyTheStretchItsFillBroughtIn) {
  WindowRig rig;
  ASSERT_EQ(rig.Fill(10, 50), 0);  // bytes [10, 60)
  ASSERT_EQ(rig.host.CountOf(Op::ReadAt), 1u);
  EXPECT_EQ(rig.window.Start(), 10u);
  EXPECT_EQ(rig.window.End(), 60u);
  EXPECT_FALSE(rig.window.ShortFill());

  struct AtCase {
    uint64_t position;
    uint32_t count;
    bool held;
  };
  // The stretch is half open and a request is held whole or not at all. 10+51 ends at 61, one byte
  // too far; 9+2 is refused although byte 10 is held; 60 is already outside.
  const AtCase cases[] = {
      {10, 50, true}, {10, 51, false}, {9, 1, false},  {9, 2, false},
      {59, 1, true},  {59, 2, false},  {60, 1, false}, {35, 10, true},
  };
  for (const AtCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + "+" + std::to_string(c.count));
    const uint8_t* at = rig.window.At(c.position, c.count);
    ASSERT_EQ(at != nullptr, c.held);
    if (at != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), c.count),
                Digits(100).substr(c.position, c.count));
    }
  }

  struct FromCase {
    uint64_t position;
    size_t size;  // what From gives: the bytes up to the window's end
  };
  // 59 leaves 60 - 59 = 1 byte. Positions in front of the start, at the end or behind it give an
  // empty view.
  for (const FromCase& c : {FromCase{9, 0}, {10, 50}, {59, 1}, {60, 0}, {61, 0}}) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(rig.window.From(c.position).size(), c.size);
    if (c.size > 0) {
      // Compares addresses, not contents: From and At must point into the same buffer.
      EXPECT_EQ(rig.window.From(c.position).data(), rig.window.At(c.position, 1));
    }
  }

  struct HeldFromCase {
    uint64_t end;
    uint64_t from;  // the window's start where it holds every byte in front of `end`
  };
  // An end of 10 or 60 still counts as reached, since only the bytes in front of it matter. 61
  // would need byte 60, which is not held, so 61 itself comes back.
  for (const HeldFromCase& c : {HeldFromCase{9, 9}, {10, 10}, {11, 10}, {60, 10}, {61, 61}}) {
    SCOPED_TRACE(c.end);
    EXPECT_EQ(rig.window.HeldFrom(c.end), c.from);
  }
}

TEST(ReadWindowAloneTest, AShortFillTellsWhereTheFileEnds) {
  WindowRig rig;
  // Asks for [80, 130) of a 100-byte file: 20 bytes arrive, so End is 100 while AskedEnd stays at
  // 80 + 50 = 130.
  ASSERT_EQ(rig.Fill(80, 50), 0);
  EXPECT_EQ(rig.window.End(), 100u);
  EXPECT_TRUE(rig.window.ShortFill());
  EXPECT_EQ(rig.window.AskedEnd(), 130u);
  EXPECT_NE(rig.window.At(80, 20), nullptr);
  EXPECT_EQ(rig.window.At(80, 21), nullptr);
}

TEST(ReadWindowAloneTest, AFailedFillLeavesItHoldingNothing) {
  WindowRig rig;
  ASSERT_EQ(rig.Fill(0, 50), 0);
  // Here 100 is the error code the next read returns, not a size.
  rig.host.Script(Op::ReadAt, {100});
  EXPECT_EQ(rig.Fill(20, 50), 100);
  EXPECT_FALSE(rig.window.Filled());
  // Byte 0 came in with the first fill, so the failed one costs the old stretch too.
  EXPECT_EQ(rig.window.At(0, 1), nullptr);
}

TEST(ReadWindowAloneTest, StagedPiecesGoBackInOneWriteFromTheFirstToTheLast) {
  WindowRig rig;
  ASSERT_EQ(rig.Fill(0, 100), 0);
  EXPECT_EQ(rig.window.WriteStaged(rig.host, rig.handle), 0);
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u) << "nothing staged: nothing written";

  // Staged out of order on purpose: the later piece comes first, and the write must still start at
  // the lower position, 30.
  EXPECT_TRUE(rig.window.Stage(42, Bytes("ab"), 2));
  EXPECT_TRUE(rig.window.Stage(30, Bytes("c"), 1));
  // 99 + 2 = 101 runs over the end at 100. The piece is refused whole, so byte 99 keeps its digit
  // in the final comparison.
  EXPECT_FALSE(rig.window.Stage(99, Bytes("de"), 2)) << "past the window's end";
  EXPECT_EQ(rig.host.Data("A.ZIP"), Digits(100)) << "staged bytes wait in the window";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.window.At(42, 2)), 2), "ab");

  struct WithinCase {
    uint64_t from, to;
    bool staged;
  };
  // What counts is the span from the first staged byte to the last, [30, 44), not the single
  // pieces. So 35 is within it though nothing was staged there, while [0, 30) and [44, 90) only
  // touch its edges.
  for (const WithinCase& c :
       {WithinCase{0, 30, false}, {0, 31, true}, {43, 44, true}, {44, 90, false}, {35, 36, true}}) {
    SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
    EXPECT_EQ(rig.window.StagedWithin(c.from, c.to), c.staged);
  }

  EXPECT_EQ(rig.window.WriteStaged(rig.host, rig.handle), 0);
  const std::vector<Call> writes = rig.host.CallsOf(Op::WriteAt);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, 30u);
  // 44 - 30 = 14: the unstaged bytes 31 to 41 go along with the values the window holds for them.
  EXPECT_EQ(writes[0].count, 14u);
  std::string want = Digits(100);
  want.replace(30, 1, "c");
  want.replace(42, 2, "ab");
  EXPECT_EQ(rig.host.Data("A.ZIP"), want);
  EXPECT_FALSE(rig.window.StagedWithin(0, 100));
}

TEST(ReadWindowAloneTest, AFillWritesTheStagedBytesBackFirst) {
  WindowRig rig;
  ASSERT_EQ(rig.Fill(0, 50), 0);
  ASSERT_TRUE(rig.window.Stage(5, Bytes("x"), 1));
  // Leaves just the second fill's calls, so that index 0 is its first.
  rig.host.calls.clear();
  // The new window [60, 80) no longer covers byte 5, so the staged byte has to reach the disk
  // before the refill replaces it.
  ASSERT_EQ(rig.Fill(60, 20), 0);
  ASSERT_EQ(rig.host.calls.size(), 2u);
  EXPECT_EQ(rig.host.calls[0].op, Op::WriteAt);
  EXPECT_EQ(rig.host.calls[0].position, 5u);
  EXPECT_EQ(rig.host.calls[1].op, Op::ReadAt);
  EXPECT_EQ(rig.host.Data("A.ZIP")[5], 'x');

  // A failed write back leaves the window as it was, the bytes still staged.
  ASSERT_TRUE(rig.window.Stage(65, Bytes("y"), 1));
  rig.host.Script(Op::WriteAt, {101});
  EXPECT_EQ(rig.Fill(0, 10), 101);
  EXPECT_EQ(rig.window.Start(), 60u);
  EXPECT_TRUE(rig.window.StagedWithin(65, 66));
}

TEST(ReadWindowAloneTest, AWriteKeepsTheWindowTrueToTheDisk) {
  struct WrittenCase {
    const char* name;
    uint64_t position;
    const char* bytes;
    bool stillFilled;
    std::string held;  // the window's bytes [10, 20) afterwards, where it is filled
  };
  // Only the part of a write that falls in [10, 20) shows: "abc" at 8 covers 8 to 10, so just its
  // 'c' lands, at 10. A write at 19 that goes on to 20 runs over the end, and the window is
  // dropped instead of patched.
  const WrittenCase cases[] = {
      {"inside", 12, "ab", true, "01ab456789"},
      {"over its start", 8, "abc", true, "c123456789"},
      {"in front of it", 5, "ab", true, "0123456789"},
      {"up to its end", 18, "ab", true, "01234567ab"},
      {"past its end", 19, "ab", false, ""},
  };
  for (const WrittenCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRig rig;
    ASSERT_EQ(rig.Fill(10, 10), 0);
    // Written takes no host: it only brings the window in line with a write, and the disk is not
    // touched here.
    rig.window.Written(c.position, Bytes(c.bytes),
                       static_cast<uint32_t>(std::char_traits<char>::length(c.bytes)));
    ASSERT_EQ(rig.window.Filled(), c.stillFilled);
    if (c.stillFilled) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.window.At(10, 10)), 10), c.held);
    }
  }
}

TEST(ReadWindowAloneTest, EmptyDropsWhatIsStagedAndForgetKeepsIt) {
  WindowRig rig;
  ASSERT_EQ(rig.Fill(0, 50), 0);
  ASSERT_TRUE(rig.window.Stage(5, Bytes("x"), 1));
  // Forget ends reading from the window, yet the staged byte still waits to be written.
  rig.window.Forget();
  EXPECT_FALSE(rig.window.Filled());
  EXPECT_TRUE(rig.window.StagedWithin(5, 6));
  rig.window.Empty();
  EXPECT_FALSE(rig.window.StagedWithin(0, 100));
  // After Empty there is nothing left to write, so this succeeds without a host call and the 'x'
  // never reaches the disk.
  EXPECT_EQ(rig.window.WriteStaged(rig.host, rig.handle), 0);
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
}

}  // namespace
}  // namespace pelmorix::testing
