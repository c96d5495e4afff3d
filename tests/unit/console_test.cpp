// Standard output: CR LF line ends, handed over at each line end, a failed write ends the run.
#include "host/console.h"

#include <gtest/gtest.h>

#include <optional>

#include "fake_host.h"

namespace pelmorix::testing {
namespace {

TEST(ConsoleTest, HandsOverWholeLinesEndingInCrLf) {
  FakeHost host;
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
  FakeHost host;
  Console console(host);
  console.Flush();
  EXPECT_EQ(host.CountOf(Op::WriteOutput), 0u);
  console.Write("(A)bort or (R)etry?   ");
  console.Flush();
  console.Flush();
  EXPECT_EQ(host.CountOf(Op::WriteOutput), 1u);
  EXPECT_EQ(host.out, "(A)bort or (R)etry?   ");
}

TEST(ConsoleTest, FailedWriteEndsTheRunWithItsResultNumber) {
  for (uint16_t result : {uint16_t{101}, uint16_t{6}, uint16_t{162}}) {
    FakeHost host;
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
