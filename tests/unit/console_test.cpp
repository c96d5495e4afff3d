// Standard output: CR LF line ends, handed over at each line end, a failed write ends the run.
#include "host/console.h"

#include <gtest/gtest.h>

#include <optional>

#include "memory_host.h"

namespace pelmorix::testing {
namespace {

TEST(ConsoleTest, HandsOverWholeLinesEndingInCrLf) {
  MemoryHost host;
  Console console(host);
  console.Write("A.ZIP       :  ");
  console.Write("  3 File(s) in ZIP");
  EXPECT_EQ(host.CountOf(Op::WriteOutput), 0u);
  console.Line(" -- No Comments Found.");
  console.Line();
  std::vector<Call> writes = host.CallsOf(Op::WriteOutput);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].data, "A.ZIP       :    3 File(s) in ZIP -- No Comments Found.\r\n");
  EXPECT_EQ(writes[1].data, "\r\n");
}

TEST(ConsoleTest, FlushHandsOverPendingTextOnlyWhenThereIsSome) {
  MemoryHost host;
  Console console(host);
  console.Flush();
  EXPECT_EQ(host.CountOf(Op::WriteOutput), 0u);
  console.Write("(A)bort or (R)etry?   ");
  console.Flush();
  console.Flush();
  EXPECT_EQ(host.CountOf(Op::WriteOutput), 1u);
  EXPECT_EQ(host.out, "(A)bort or (R)etry?   ");
}

// A host that gathers output: counts how often it is told to hand it over, and can fail then.
class GatheringHost : public MemoryHost {
 public:
  uint16_t FlushOutput() override {
    ++flushes;
    return flushResult;
  }
  int flushes = 0;
  uint16_t flushResult = 0;
};

TEST(ConsoleTest, OnlyFlushHasTheHostHandOverWhatItGathered) {
  GatheringHost host;
  Console console(host);
  console.Line("A.ZIP       :    3 File(s) in ZIP -- No Comments Found.");
  console.Write("(A)bort or (R)etry?   ");
  EXPECT_EQ(host.flushes, 0);
  console.Flush();
  EXPECT_EQ(host.flushes, 1);
  EXPECT_EQ(host.CountOf(Op::WriteOutput), 2u);
  EXPECT_EQ(host.out,
            "A.ZIP       :    3 File(s) in ZIP -- No Comments Found.\r\n(A)bort or (R)etry?   ");

  host.flushResult = 101;
  std::optional<int> code;
  try {
    console.Flush();
  } catch (const ExitCalled& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 101);
}

TEST(ConsoleTest, FailedWriteEndsTheRunWithItsResultNumber) {
  for (uint16_t result : {uint16_t{101}, uint16_t{6}, uint16_t{162}}) {
    MemoryHost host;
    Console console(host);
    host.Script(Op::WriteOutput, {result});
    std::optional<int> code;
    try {
      console.Line("lost");
    } catch (const ExitCalled& e) {
      code = e.code;
    }
    EXPECT_EQ(code, result);
    EXPECT_EQ(host.out, "");
  }
}

}  // namespace
}  // namespace pelmorix::testing
