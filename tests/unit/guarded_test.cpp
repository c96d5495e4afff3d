// Guarded file access: the error classes, the operator's question, retries, the abnormal
// end, the read window and the close that keeps the archive's times.
#include "fileio/guarded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rig.h"

namespace pelmorix::testing {
namespace {

const std::string Asked = std::string(Question) + "\r\n";

std::string Fatal(int number) {
  return "   *** Fatal I/O Error " + std::to_string(number) + " !\r\n";
}

struct ClassCase {
  uint16_t result;
  std::string message;  ///< with its line end; empty for none
  bool asks;
};

TEST(ClassifyIoErrorTest, ReportsEachResultNumberInItsOwnWords) {
  const ClassCase cases[] = {
      {0, "", false},
      {100, "   *** Disk Read Error\r\n", true},
      {101, "   *** Disk Full\r\n", false},
      {150, "   *** Disk is write protected!\r\n", false},
      {152, "   *** Drive not ready\r\n", true},
      {154, "   *** CRC error in the data\r\n", false},
      {156, "   *** Disk Seek Error\r\n", true},
      {158, "   *** Sector Not Found\r\n", false},
      {160, "   *** Device write fault\r\n", false},
      {161, "   *** Disk read fault\r\n", false},
      {162, "   *** Hardware failure\r\n", false},
      {1, Fatal(1), false},
      {2, Fatal(2), false},
      {5, Fatal(5), false},
      {32, Fatal(32), false},
      {99, Fatal(99), false},
      {102, Fatal(102), false},
      {103, Fatal(103), false},
      {151, Fatal(151), false},
      {153, Fatal(153), false},
      {155, Fatal(155), false},
      {157, Fatal(157), false},
      {159, Fatal(159), false},
      {163, Fatal(163), false},
      {65535, Fatal(65535), false},
  };
  enum class Mode { AnswerR, AnswerA, Bbs };
  for (const ClassCase& c : cases) {
    for (Mode mode : {Mode::AnswerR, Mode::AnswerA, Mode::Bbs}) {
      SCOPED_TRACE("result " + std::to_string(c.result) + " mode " +
                   std::to_string(static_cast<int>(mode)));
      Rig rig;
      rig.run.Switches.BbsMode = mode == Mode::Bbs;
      rig.host.keys = {mode == Mode::AnswerR ? 'R' : 'A'};
      IoVerdict verdict = ClassifyIoError(rig.run, c.result);
      rig.console.Flush();
      bool asked = c.asks && mode != Mode::Bbs;
      EXPECT_EQ(rig.host.out, c.message + (asked ? Asked : ""));
      EXPECT_EQ(rig.host.CountOf(Op::ReadKey), asked ? 1u : 0u);
      if (!asked) {
        EXPECT_EQ(rig.host.CountOf(Op::BeginKeys), 0u);
      }
      if (c.result == 0) {
        EXPECT_FALSE(verdict.Failed);
        EXPECT_FALSE(verdict.Retry);
      } else {
        EXPECT_TRUE(verdict.Failed);
        EXPECT_EQ(verdict.Retry, asked && mode == Mode::AnswerR);
      }
    }
  }
}

struct KeyCase {
  const char* name;
  std::vector<int> typeAhead;
  std::vector<int> keys;
  bool retry;
  size_t keysLeft;
};

TEST(AskAbortOrRetryTest, WaitsForAOrRAndIgnoresEverythingElse) {
  const KeyCase cases[] = {
      {"R", {}, {'R'}, true, 0},
      {"small r", {}, {'r'}, true, 0},
      {"A", {}, {'A'}, false, 0},
      {"small a", {}, {'a'}, false, 0},
      {"first answer counts", {}, {'R', 'A'}, true, 1},
      {"typed ahead R is discarded", {'R'}, {'a'}, false, 0},
      {"typed ahead A is discarded", {'a', 'A'}, {'r'}, true, 0},
      {"other keys do nothing", {}, {'\r', 0x1B, '1', 'x', 'Z', ' ', 0xE1, 0xC1, 'R'}, true, 0},
      {"no key can come", {}, {}, false, 0},
      {"keys run out after ignored ones", {}, {'x', 'q', '\n'}, false, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.host.typeAhead = c.typeAhead;
    rig.host.keys = c.keys;
    EXPECT_EQ(AskAbortOrRetry(rig.run), c.retry);
    rig.console.Flush();
    EXPECT_EQ(rig.host.out, Asked);  // nothing echoed
    EXPECT_EQ(rig.host.keys.size(), c.keysLeft);

    // Waiting keys go first, then the question is shown, then keys are read.
    size_t begin = rig.host.FirstIndexOf(Op::BeginKeys);
    size_t shown = rig.host.FirstIndexOf(Op::WriteOutput);
    size_t firstKey = rig.host.FirstIndexOf(Op::ReadKey);
    ASSERT_LT(begin, rig.host.calls.size());
    ASSERT_LT(firstKey, rig.host.calls.size());
    EXPECT_LT(begin, shown);
    EXPECT_LT(shown, firstKey);
    EXPECT_EQ(rig.host.calls[shown].data, Question);
    EXPECT_EQ(rig.host.CountOf(Op::EndKeys), 1u);
  }
}

TEST(TerminateAbnormallyTest, EndsWithOneOrSix) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    Rig rig;
    rig.run.Switches.ExtendedLevels = extended;
    try {
      TerminateAbnormally(rig.run);
      ADD_FAILURE() << "returned";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, extended ? 6 : 1);
    }
    EXPECT_EQ(rig.host.out, Abnormal);
  }
}

/// Runs `action`; gives the exit code when it ended the run, nothing when it returned.
template <typename F>
std::optional<int> ExitOf(F&& action) {
  try {
    action();
  } catch (const ExitCalled& e) {
    return e.code;
  }
  return std::nullopt;
}

struct OpenCase {
  const char* name;
  std::vector<uint16_t> script;
  bool readOnly;
  bool bbs;
  std::vector<int> keys;
  uint16_t result;
  size_t attempts;
  std::string output;
};

TEST(OpenArchiveTest, RetriesOnlyWhereTheOperatorMaySay) {
  const std::string notReady = "   *** Drive not ready\r\n";
  const OpenCase cases[] = {
      {"opens", {}, false, false, {}, 0, 1, ""},
      {"read-only file", {}, true, false, {'R'}, 5, 1, Fatal(5)},
      {"locked by another process", {32}, false, false, {'R'}, 32, 1, Fatal(32)},
      {"drive not ready, retried", {152}, false, false, {'R'}, 0, 2, notReady + Asked},
      {"drive not ready twice, retried",
       {152, 152},
       false,
       false,
       {'r', 'R'},
       0,
       3,
       notReady + Asked + notReady + Asked},
      {"drive not ready, aborted", {152}, false, false, {'A'}, 152, 1, notReady + Asked},
      {"drive not ready in BBS mode", {152}, false, true, {'R'}, 152, 1, notReady},
      {"read error, retried into a read-only file",
       {100},
       true,
       false,
       {'R'},
       5,
       2,
       "   *** Disk Read Error\r\n" + Asked + Fatal(5)},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.host.AddFile("DIR\\A.ZIP", "PK\x05\x06").readOnly = c.readOnly;
    rig.host.Script(Op::OpenArchive, c.script);
    rig.host.keys = c.keys;
    rig.run.Switches.BbsMode = c.bbs;
    uint16_t result = 0xFFFF;
    EXPECT_EQ(ExitOf([&] { result = OpenArchiveAt(rig.file, "DIR\\A.ZIP"); }), std::nullopt);
    rig.console.Flush();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(rig.host.IsOpenArchive("DIR\\A.ZIP"), c.result == 0);
    EXPECT_EQ(rig.host.CountOf(Op::OpenArchive), c.attempts);
    EXPECT_EQ(rig.host.out, c.output);
    for (const Call& call : rig.host.CallsOf(Op::OpenArchive)) {
      EXPECT_EQ(call.name, "DIR\\A.ZIP");
    }
    if (c.bbs) {
      EXPECT_EQ(rig.host.CountOf(Op::ReadKey), 0u);
    }
  }
}

TEST(OpenArchiveTest, MissingFileIsReportedAndLeftClosed) {
  Rig rig;
  EXPECT_EQ(OpenArchiveAt(rig.file, "NONE.ZIP"), 2);
  rig.console.Flush();
  EXPECT_EQ(rig.host.out, Fatal(2));
  EXPECT_FALSE(rig.host.IsOpenArchive("NONE.ZIP"));
}

TEST(OpenArchiveTest, LongPathIsPassedWhole) {
  const std::string path =
      "UPLOADS\\" + std::string(100, 'd') + "\\" + std::string(40, 'n') + ".ZIP";
  Rig rig;
  rig.host.AddFile(path, "PK\x05\x06");
  EXPECT_EQ(OpenArchiveAt(rig.file, path), 0);
  std::vector<Call> opens = rig.host.CallsOf(Op::OpenArchive);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].name, path);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 251);
  return s;
}

std::string Read(ArchiveFile& file, uint32_t count) {
  std::string buffer(count, '\0');
  uint32_t got = file.ReadBlock(reinterpret_cast<uint8_t*>(buffer.data()), count);
  buffer.resize(got);
  return buffer;
}

void Write(ArchiveFile& file, const std::string& bytes) {
  EXPECT_EQ(file.WriteBlock(reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size())),
            bytes.size());
}

struct FailureCase {
  const char* name;
  Op op;
  std::vector<uint16_t> script;
  bool bbs;
  bool extended;
  std::vector<int> keys;
  std::optional<int> exitCode;  ///< nothing: the operation completed
  size_t attempts;
  std::string output;
};

TEST(GuardedOperationTest, RepeatsTheSameOperationUntilItSucceedsOrEndsTheRun) {
  const std::string readError = "   *** Disk Read Error\r\n";
  const std::string notReady = "   *** Drive not ready\r\n";
  const std::string seekError = "   *** Disk Seek Error\r\n";
  const std::string abnormal(Abnormal);
  const FailureCase cases[] = {
      {"read error, retried",
       Op::ReadAt,
       {100},
       false,
       false,
       {'R'},
       std::nullopt,
       2,
       readError + Asked},
      {"drive not ready twice, retried",
       Op::ReadAt,
       {152, 152},
       false,
       false,
       {'R', 'r'},
       std::nullopt,
       3,
       notReady + Asked + notReady + Asked},
      {"seek error, retried",
       Op::ReadAt,
       {156},
       false,
       false,
       {'r'},
       std::nullopt,
       2,
       seekError + Asked},
      {"read error, aborted",
       Op::ReadAt,
       {100},
       false,
       false,
       {'A'},
       1,
       1,
       readError + Asked + abnormal},
      {"read error, aborted, extended levels",
       Op::ReadAt,
       {100},
       false,
       true,
       {'a'},
       6,
       1,
       readError + Asked + abnormal},
      {"drive not ready in BBS mode",
       Op::ReadAt,
       {152},
       true,
       false,
       {'R'},
       1,
       1,
       notReady + abnormal},
      {"drive not ready in BBS mode, extended levels",
       Op::ReadAt,
       {152},
       true,
       true,
       {'R'},
       6,
       1,
       notReady + abnormal},
      {"read fault never asks",
       Op::ReadAt,
       {161},
       false,
       false,
       {'R'},
       1,
       1,
       "   *** Disk read fault\r\n" + abnormal},
      {"unmapped failure",
       Op::ReadAt,
       {162},
       false,
       true,
       {'R'},
       6,
       1,
       "   *** Hardware failure\r\n" + abnormal},
      {"write: drive not ready, retried",
       Op::WriteAt,
       {152},
       false,
       false,
       {'R'},
       std::nullopt,
       2,
       notReady + Asked},
      {"write: seek error, retried twice",
       Op::WriteAt,
       {156, 156},
       false,
       false,
       {'R', 'R'},
       std::nullopt,
       3,
       seekError + Asked + seekError + Asked},
      {"write: disk full",
       Op::WriteAt,
       {101},
       false,
       false,
       {'R'},
       1,
       1,
       "   *** Disk Full\r\n" + abnormal},
      {"write: write protected",
       Op::WriteAt,
       {150},
       false,
       true,
       {'R'},
       6,
       1,
       "   *** Disk is write protected!\r\n" + abnormal},
      {"write: write fault",
       Op::WriteAt,
       {160},
       false,
       false,
       {'R'},
       1,
       1,
       "   *** Device write fault\r\n" + abnormal},
      {"write: drive not ready in BBS mode",
       Op::WriteAt,
       {152},
       true,
       false,
       {'R'},
       1,
       1,
       notReady + abnormal},
  };
  const std::string archive = Pattern(5000);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open(archive);
    rig.run.Switches.BbsMode = c.bbs;
    rig.run.Switches.ExtendedLevels = c.extended;
    rig.host.keys = c.keys;
    rig.host.Script(c.op, c.script);
    rig.file.SeekTo(1234);
    std::string got;
    std::optional<int> code = ExitOf([&] {
      if (c.op == Op::ReadAt) {
        got = Read(rig.file, 4);
      } else {
        Write(rig.file, "WXYZ");
      }
    });
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(rig.host.out, c.output);
    std::vector<Call> attempts = rig.host.CallsOf(c.op);
    ASSERT_EQ(attempts.size(), c.attempts);
    for (const Call& attempt : attempts) {
      EXPECT_EQ(attempt.position, 1234u);
      EXPECT_EQ(attempt.count, attempts[0].count);
      EXPECT_EQ(attempt.data, attempts[0].data);
    }
    if (c.bbs) {
      EXPECT_EQ(rig.host.CountOf(Op::ReadKey), 0u);
    }
    if (!c.exitCode) {
      EXPECT_EQ(rig.file.Position(), 1238u);
      if (c.op == Op::ReadAt) {
        EXPECT_EQ(got, archive.substr(1234, 4));
      } else {
        EXPECT_EQ(attempts.back().data, "WXYZ");
        EXPECT_EQ(rig.host.Data("A.ZIP").substr(1234, 4), "WXYZ");
      }
    } else {
      // The run ended: the program's logic neither closed the archive nor set its times;
      // the host's end of the run does that.
      EXPECT_EQ(rig.host.CountOf(Op::SetStamp), 0u);
      EXPECT_EQ(rig.host.CountOf(Op::CloseArchive), 0u);
    }
  }
}

TEST(GuardedOperationTest, FailureMessageContinuesTheLabelLine) {
  Rig rig;
  rig.Open(Pattern(100));
  rig.console.Write("A.ZIP       :  ");
  rig.host.Script(Op::ReadAt, {100});
  rig.host.keys = {'R'};
  EXPECT_EQ(Read(rig.file, 4), Pattern(100).substr(0, 4));
  rig.console.Flush();
  EXPECT_EQ(rig.host.out, "A.ZIP       :     *** Disk Read Error\r\n" + Asked);
}

TEST(GuardedOperationTest, ShortReadsAndSeeksPastTheEndAreNoFailure) {
  struct Case {
    const char* name;
    uint32_t seek;
    uint32_t count;
    std::string bytes;
    uint32_t positionAfter;
  };
  const std::string archive = "0123456789";
  const Case cases[] = {
      {"all there", 2, 4, "2345", 6},
      {"two of four remain", 8, 4, "89", 10},
      {"at the end", 10, 4, "", 10},
      {"past the end", 1000, 4, "", 1000},
      {"just below 4 GiB", 0xFFFFFFFF, 255, "", 0xFFFFFFFF},
      {"nothing asked", 3, 0, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open(archive);
    rig.file.SeekTo(c.seek);
    EXPECT_EQ(rig.file.Position(), c.seek);
    EXPECT_EQ(Read(rig.file, c.count), c.bytes);
    EXPECT_EQ(rig.file.Position(), c.positionAfter);
    rig.console.Flush();
    EXPECT_EQ(rig.host.out, "");
    EXPECT_EQ(rig.host.Data("A.ZIP"), archive);
  }
}

TEST(ReadWindowTest, ReadsInsideTheWindowCostNoHostCall) {
  const std::string archive = Pattern(200000);
  Rig rig;
  rig.Open(archive);
  EXPECT_EQ(rig.file.Position(), 0u);
  rig.file.SeekTo(1000);
  EXPECT_EQ(Read(rig.file, 4), archive.substr(1000, 4));
  std::vector<Call> reads = rig.host.CallsOf(Op::ReadAt);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].position, 1000u);  // filled at the current position
  EXPECT_GE(reads[0].count, 4u);
  EXPECT_LE(reads[0].count, ReadWindowSize);

  // Reads anywhere inside what that one call brought in.
  const uint32_t windowEnd = 1000 + static_cast<uint32_t>(reads[0].count);
  for (uint32_t at : {1004u, 1000u, (1000u + windowEnd) / 2, windowEnd - 26}) {
    rig.file.SeekTo(at);
    EXPECT_EQ(Read(rig.file, 26), archive.substr(at, 26)) << at;
  }
  EXPECT_EQ(rig.host.CountOf(Op::ReadAt), 1u);
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
}

// Staged writes inside the read window reach the disk as one write, from the first staged
// byte to the last, before the window is filled anew, before a write or a read past the
// window, and at the close; one outside the window is written at once.
TEST(ReadWindowTest, StagedWritesGoBackTogether) {
  const std::string archive = Pattern(200000);
  struct Case {
    const char* name;
    std::function<void(Rig&)> then;  // what makes them go to disk
  };
  const std::vector<Case> cases = {
      {"the window filled anew",
       [](Rig& r) {
         ArchiveFile& f = r.file;
         f.SeekTo(150000);
         Read(f, 4);
       }},
      {"a write",
       [](Rig& r) {
         ArchiveFile& f = r.file;
         f.SeekTo(10);
         f.WriteBlock(reinterpret_cast<const uint8_t*>("W"), 1);
       }},
      {"a read past the window",
       [&](Rig& r) {
         ArchiveFile& f = r.file;
         uint8_t b[8];
         f.SeekTo(1000);
         f.ReadPastWindow(b, sizeof b);
         EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 8),
                   "AA" + archive.substr(1002, 1) + "A" + archive.substr(1004, 4));
       }},
      {"FlushWrites",
       [](Rig& r) {
         ArchiveFile& f = r.file;
         f.FlushWrites();
       }},
      {"a read past the window elsewhere, then the close",
       [](Rig& r) {
         ArchiveFile& f = r.file;
         uint8_t b[8];
         f.SeekTo(5000);
         f.ReadPastWindow(b, sizeof b);
         EXPECT_EQ(r.host.CountOf(Op::WriteAt), 0u) << "none of the staged bytes was read";
         f.CloseKeepingTime();
       }},
      {"the close",
       [](Rig& r) {
         ArchiveFile& f = r.file;
         f.CloseKeepingTime();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open(archive);
    rig.file.SeekTo(1000);
    Read(rig.file, 4);
    for (uint32_t at : {1000u, 1003u, 1001u}) {
      rig.file.SeekTo(at);
      rig.file.StageWrite(reinterpret_cast<const uint8_t*>("A"), 1);
      EXPECT_EQ(rig.file.Position(), at + 1);
    }
    EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
    rig.file.SeekTo(1000);
    EXPECT_EQ(Read(rig.file, 4), "AA" + archive.substr(1002, 1) + "A") << "the window holds them";
    c.then(rig);
    const std::vector<Call> writes = rig.host.CallsOf(Op::WriteAt);
    ASSERT_GE(writes.size(), 1u);
    EXPECT_EQ(writes[0].position, 1000u);
    EXPECT_EQ(writes[0].data, "AA" + archive.substr(1002, 1) + "A");
    std::string want = archive;
    want.replace(1000, 4, "AA" + archive.substr(1002, 1) + "A");
    if (writes.size() > 1) want[10] = 'W';
    EXPECT_EQ(rig.host.Data("A.ZIP"), want);
  }
  {
    SCOPED_TRACE("outside the window");
    Rig rig;
    rig.Open(archive);
    rig.file.SeekTo(1000);
    Read(rig.file, 4);
    rig.file.SeekTo(190000);
    rig.file.StageWrite(reinterpret_cast<const uint8_t*>("Z"), 1);
    EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 1u);
    EXPECT_EQ(rig.host.Data("A.ZIP")[190000], 'Z');
  }
}

TEST(ReadWindowTest, ReadsOutsideOrAcrossTheWindowGiveTheFileBytes) {
  const std::string archive = Pattern(200000);
  Rig rig;
  rig.Open(archive);
  rig.file.SeekTo(1000);
  Read(rig.file, 4);
  const uint32_t windowEnd = 1000 + static_cast<uint32_t>(rig.host.CallsOf(Op::ReadAt)[0].count);
  struct Step {
    uint32_t at;
    uint32_t count;
  };
  for (Step s : {Step{windowEnd - 10, 26}, Step{500, 255}, Step{990, 20}, Step{150000, 255},
                 Step{1000, 8}, Step{199990, 255}}) {
    rig.file.SeekTo(s.at);
    EXPECT_EQ(Read(rig.file, s.count), archive.substr(s.at, s.count)) << s.at;
    EXPECT_EQ(rig.file.Position(), std::min<uint32_t>(s.at + s.count, 200000)) << s.at;
  }
}

TEST(ReadWindowTest, AFillIsSmallAfterASkipAndWholeWhenReadingOn) {
  // Records far apart (the local headers of large entries) cost a small fill each; a run
  // of records read one after another (a central directory) is read a whole window at a
  // time once it is under way.
  const std::string archive = Pattern(1 << 20);
  Rig rig;
  rig.Open(archive);
  auto lastFill = [&] { return rig.host.CallsOf(Op::ReadAt).back(); };
  EXPECT_EQ(Read(rig.file, 30), archive.substr(0, 30));
  EXPECT_EQ(lastFill().position, 0u);
  EXPECT_EQ(lastFill().count, SkipFillSize);
  for (uint32_t at : {262174u, 524318u, 786462u}) {
    rig.file.SeekTo(at);
    EXPECT_EQ(Read(rig.file, 30), archive.substr(at, 30)) << at;
    EXPECT_EQ(lastFill().position, at);
    EXPECT_EQ(lastFill().count, SkipFillSize) << at;
  }
  EXPECT_EQ(rig.host.CountOf(Op::ReadAt), 4u);

  // Straight on from the last small fill: 46-byte pieces until the small fill runs out,
  // then one whole window serves the rest of a 50,000-byte run.
  uint32_t at = 786462u + 30;
  rig.file.SeekTo(at);
  for (; at + 46 <= 786462u + 30 + 50000; at += 46) {
    ASSERT_EQ(Read(rig.file, 46), archive.substr(at, 46)) << at;
  }
  std::vector<Call> reads = rig.host.CallsOf(Op::ReadAt);
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_LT(reads[4].position, 786462u + SkipFillSize);
  EXPECT_EQ(reads[4].count, ReadWindowSize);

  // A short skip (a name and a little data) still counts as reading on; a long one does not.
  uint32_t windowEnd = static_cast<uint32_t>(reads[4].position) + ReadWindowSize;
  rig.file.SeekTo(windowEnd + 100);
  EXPECT_EQ(Read(rig.file, 30), archive.substr(windowEnd + 100, 30));
  EXPECT_EQ(lastFill().count, ReadWindowSize);
  rig.file.SeekTo(1000);
  EXPECT_EQ(Read(rig.file, 30), archive.substr(1000, 30));
  EXPECT_EQ(lastFill().count, SkipFillSize);
}

TEST(ReadWindowTest, ASmallFillThatMeetsTheEndServesTheEndWithoutAnotherCall) {
  const std::string archive = Pattern(3000);
  Rig rig;
  rig.Open(archive);
  rig.file.SeekTo(2990);
  EXPECT_EQ(Read(rig.file, 30), archive.substr(2990));
  EXPECT_EQ(rig.file.Position(), 3000u);
  // The window has room for the rest of the archive, so the fill asked for all it holds.
  for (uint32_t at : {3000u, 4000u, 2990u + ReadWindowCapacity - 1}) {
    rig.file.SeekTo(at);
    EXPECT_EQ(Read(rig.file, 4), "") << at;
  }
  EXPECT_EQ(rig.host.CountOf(Op::ReadAt), 1u);
  // Beyond what the fill asked for, nothing is known: the host is asked again.
  rig.file.SeekTo(2990u + ReadWindowCapacity);
  EXPECT_EQ(Read(rig.file, 4), "");
  EXPECT_EQ(rig.host.CountOf(Op::ReadAt), 2u);
}

TEST(ReadWindowTest, HoldInWindowReadsOnceWhatTheWindowDoesNotHold) {
  // An archive's last 65,577 bytes, more than a straight-on fill brings in: one host read
  // brings them all, after which every read among them, and at the end, costs none.
  const std::string archive = Pattern(200000);
  const uint32_t from = 200000 - 65577;
  struct Case {
    const char* name;
    uint32_t readFirst;  // where a read of 30 bytes goes before; 0: none
    size_t hostReads;    // the host reads HoldInWindow adds
  };
  const Case cases[] = {
      {"nothing held", 0, 1},
      {"the range's end held, its start not", 200000 - 30, 1},
      // A read there asks for the rest of the archive, which the window has room for.
      {"the range's start read first", from, 0},
      {"the whole range held", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open(archive);
    if (c.readFirst != 0) {
      rig.file.SeekTo(c.readFirst);
      EXPECT_EQ(Read(rig.file, 30), archive.substr(c.readFirst, 30));
    }
    if (c.hostReads == 0 && c.readFirst == 0) rig.file.HoldInWindow(from, 65577);
    const size_t before = rig.host.CountOf(Op::ReadAt);
    rig.file.HoldInWindow(from, 65577);
    EXPECT_EQ(rig.host.CountOf(Op::ReadAt), before + c.hostReads);
    for (uint32_t at : {from, from + 1000, 200000u - 4, 200000u}) {
      rig.file.SeekTo(at);
      EXPECT_EQ(Read(rig.file, 4), archive.substr(at, 4)) << at;
    }
    EXPECT_EQ(rig.host.CountOf(Op::ReadAt), before + c.hostReads) << "reads among them cost none";
  }
}

TEST(ReadWindowTest, AViewBringsInWhatAReadBringsIn) {
  // The same steps taken with ReadBlock on one archive and ViewBlock on another: the same
  // bytes, the same positions after, the same host reads.
  const std::string archive = Pattern(300000);
  struct Step {
    uint32_t at;
    uint32_t count;
  };
  const std::vector<Step> steps = {
      {0, 30},                      // a small fill at the start
      {10, ReadWindowSize},         // more than it holds: a whole window at once
      {20, 100},                    // inside that window, nothing read
      {ReadWindowSize, 5000},       // straight on across its end
      {200000, 46},                 // a skip: a small fill
      {200046, ReadWindowSize},     // reading on from it
      {299990, ReadWindowSize},     // the end of the archive, inside the window
      {300000, 4},                  // past it, known from a short fill
      {300100, 8},                  // farther past it, known the same way
      {299000, 0},                  // nothing asked, nothing read
      {150000, ReadWindowSize + 7}  // a view gives at most a window's worth
  };
  Rig read, view;
  read.Open(archive);
  view.Open(archive);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    read.file.SeekTo(s.at);
    view.file.SeekTo(s.at);
    const std::string expected = Read(read.file, std::min(s.count, ReadWindowSize));
    std::span<const uint8_t> got = view.file.ViewBlock(s.count);
    EXPECT_EQ(std::string(got.begin(), got.end()), expected);
    EXPECT_EQ(view.file.Position(), read.file.Position());
    std::vector<Call> readCalls = read.host.CallsOf(Op::ReadAt);
    std::vector<Call> viewCalls = view.host.CallsOf(Op::ReadAt);
    ASSERT_EQ(viewCalls.size(), readCalls.size());
    for (size_t i = 0; i < readCalls.size(); ++i) {
      EXPECT_EQ(viewCalls[i].position, readCalls[i].position) << i;
      EXPECT_EQ(viewCalls[i].count, readCalls[i].count) << i;
    }
  }
  EXPECT_GE(read.host.CountOf(Op::ReadAt), 5u) << "the steps fill the window again and again";
}

TEST(ReadWindowTest, WriteReachesTheHostAtOnceAndIsSeenByLaterReads) {
  const std::string archive = Pattern(100000);
  Rig rig;
  rig.Open(archive);
  Read(rig.file, 4);
  struct Step {
    uint32_t at;
    std::string bytes;
  };
  std::string expected = archive;
  for (const Step& s :
       {Step{2000, "WXYZ"}, Step{0, "PK"}, Step{65534, "edge"}, Step{99998, "end!"}}) {
    SCOPED_TRACE(s.at);
    rig.file.SeekTo(s.at);
    size_t before = rig.host.CountOf(Op::WriteAt);
    Write(rig.file, s.bytes);
    ASSERT_EQ(rig.host.CountOf(Op::WriteAt), before + 1);
    EXPECT_EQ(rig.host.CallsOf(Op::WriteAt).back().position, s.at);
    EXPECT_EQ(rig.file.Position(), s.at + s.bytes.size());
    expected.replace(s.at, s.bytes.size(), s.bytes);
    EXPECT_EQ(rig.host.Data("A.ZIP"), expected);

    uint32_t from = s.at >= 2 ? s.at - 2 : 0;
    rig.file.SeekTo(from);
    EXPECT_EQ(Read(rig.file, 8), expected.substr(from, 8));
  }
}

TEST(ReadWindowTest, NothingOfOneArchiveIsServedForTheNext) {
  // The driver keeps one ArchiveFile for the whole run.
  Rig rig;
  rig.host.AddFile("A.ZIP", "AAAAAAAA");
  rig.host.AddFile("B.ZIP", "BBBB");
  ASSERT_EQ(OpenArchiveAt(rig.file, "A.ZIP"), 0);
  rig.file.SeekTo(2);
  EXPECT_EQ(Read(rig.file, 4), "AAAA");
  rig.file.CloseKeepingTime();
  ASSERT_EQ(OpenArchiveAt(rig.file, "B.ZIP"), 0);
  EXPECT_EQ(rig.file.Position(), 0u);
  EXPECT_EQ(Read(rig.file, 8), "BBBB");
  rig.file.SeekTo(2);
  EXPECT_EQ(Read(rig.file, 4), "BB");
}

TEST(ReadWindowTest, WritesAcrossAnEdgeOfTheWindowAreSeenByLaterReads) {
  const std::string archive = Pattern(200000);
  // A fill after a seek is a small one; the window then holds [start, end).
  const uint32_t start = 1000, end = start + SkipFillSize;
  struct Case {
    const char* name;
    uint32_t at;
    uint32_t length;
    bool windowKept;  ///< later reads inside the window cost no host call
  };
  const Case cases[] = {
      {"straddles its start", start - 10, 20, true},
      {"ends where it starts", start - 20, 20, true},
      {"begins at its start", start, 20, true},
      {"straddles its end", end - 10, 20, false},
      {"covers it whole", start - 1, SkipFillSize + 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open(archive);
    rig.file.SeekTo(start);
    Read(rig.file, 4);  // the window now holds [start, end)
    std::string bytes(c.length, '\0');
    for (uint32_t i = 0; i < c.length; ++i) bytes[i] = static_cast<char>('A' + i % 26);
    rig.file.SeekTo(c.at);
    Write(rig.file, bytes);
    std::string expected = archive;
    expected.replace(c.at, c.length, bytes);
    ASSERT_EQ(rig.host.Data("A.ZIP"), expected);

    size_t readsBefore = rig.host.CountOf(Op::ReadAt);
    for (uint32_t from : {start, start + 5, end - 30}) {
      rig.file.SeekTo(from);
      EXPECT_EQ(Read(rig.file, 30), expected.substr(from, 30)) << from;
    }
    if (c.windowKept) {
      EXPECT_EQ(rig.host.CountOf(Op::ReadAt), readsBefore);
    }
    rig.file.SeekTo(start - 25);
    EXPECT_EQ(Read(rig.file, 50), expected.substr(start - 25, 50));
  }
}

TEST(GuardedOperationTest, PositionsStopAtTheLargestOneAndNeverWrap) {
  struct Case {
    uint64_t seek;
    uint32_t count;
    uint64_t positionAfter;
  };
  // The largest position is the largest offset a host file can have; 4 GiB and more are
  // ordinary positions.
  constexpr uint64_t Largest = 0x7FFFFFFFFFFFFFFF;
  const Case cases[] = {
      {Largest - 15, 32, Largest},     {Largest - 15, 15, Largest},
      {Largest - 15, 14, Largest - 1}, {Largest - 1, 1, Largest},
      {Largest, 1, Largest},           {Largest, 255, Largest},
      {0xFFFFFFF0, 32, 0x100000010},   {0xFFFFFFFF, 255, 0x1000000FE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seek << " + " << c.count);
    Rig rig;
    rig.Open("0123456789");
    rig.host.files["A.ZIP"].keptBelow = 1 << 20;
    rig.file.SeekTo(c.seek);
    Write(rig.file, std::string(c.count, 'x'));
    std::vector<Call> writes = rig.host.CallsOf(Op::WriteAt);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].position, c.seek);
    EXPECT_EQ(rig.file.Position(), c.positionAfter);
    // Nothing lies at or past the largest position, and reading there does not move.
    if (c.positionAfter == Largest) {
      EXPECT_EQ(Read(rig.file, 4), "");
      EXPECT_EQ(rig.file.Position(), Largest);
    }
    rig.console.Flush();
    EXPECT_EQ(rig.host.out, "");
    EXPECT_EQ(rig.host.Data("A.ZIP"), "0123456789");
  }
}

TEST(CloseKeepingTimeTest, RestoresTheSavedTimesThenCloses) {
  Rig rig;
  rig.Open(Pattern(100));
  const FileStamp saved{1000, 5, 900, 7};  // what the file had when it was opened
  rig.file.SeekTo(10);
  Write(rig.file, "changed");
  ASSERT_NE(rig.host.files["A.ZIP"].stamp, saved);  // the write moved the time on
  EXPECT_EQ(ExitOf([&] { rig.file.CloseKeepingTime(); }), std::nullopt);
  EXPECT_EQ(rig.host.files["A.ZIP"].stamp, saved);
  EXPECT_FALSE(rig.host.IsOpenArchive("A.ZIP"));
  EXPECT_EQ(rig.host.OpenHandles(), 0u);
  size_t stamp = rig.host.FirstIndexOf(Op::SetStamp);
  size_t close = rig.host.FirstIndexOf(Op::CloseArchive);
  ASSERT_LT(close, rig.host.calls.size());
  EXPECT_LT(stamp, close);
  EXPECT_LT(rig.host.FirstIndexOf(Op::WriteAt), stamp);
  EXPECT_EQ(rig.host.out, "");
}

TEST(CloseKeepingTimeTest, TimesThatCannotBeSetAreToldOnStandardErrorOnly) {
  struct NoticeCase {
    std::string path;     // the archive path as the run names it
    std::string shown;    // the name the line shows
    bool strict = false;  // /X
  };
  const NoticeCase cases[] = {
      {"UP\\A.ZIP", "UP\\A.ZIP"},
      {"UP\\\x1b[2J\r\nB\x7f.ZIP", "UP\\^[[2J^M^JB^?.ZIP"},
      {"\x81\xe9.ZIP", "\x81\xe9.ZIP"},
      {"UP\\\xc2\x9b"
       "2J.ZIP",
       "UP\\M-BM-^[2J.ZIP"},                     // a C1 control in UTF-8
      {"\xc2\xa9\xc2.ZIP", "\xc2\xa9\xc2.ZIP"},  // 0xC2 leading no C1 control
      {"\x81\xe9.ZIP", "M-^A\xe9.ZIP", true},    // under /X a raw 0x80-0x9F too
      {"UP\\A.ZIP", "UP\\A.ZIP", true},
  };
  for (const auto& [path, shown, strict] : cases) {
    SCOPED_TRACE(path);
    Rig rig;
    rig.run.Switches.StrictCleaning = strict;
    rig.run.ArchivePath = path;
    rig.Open(Pattern(100), path);
    const std::string notice = "Pelmorix: could not restore the date and time of " + shown + ": ";
    // The host has the same words for an end of the run with the archive still open.
    EXPECT_EQ(rig.host.timesLostNotice, notice);
    rig.host.Script(Op::SetStamp, {5});
    EXPECT_EQ(ExitOf([&] { rig.file.CloseKeepingTime(); }), std::nullopt);
    rig.console.Flush();
    EXPECT_EQ(rig.host.out, "");
    EXPECT_EQ(rig.host.errorLines, std::vector<std::string>{notice + "Operation not permitted"});
    EXPECT_FALSE(rig.host.IsOpenArchive(path));
    EXPECT_EQ(rig.host.CountOf(Op::CloseArchive), 1u);
    EXPECT_EQ(rig.host.CountOf(Op::SetStamp), 1u);
  }
}

TEST(CloseKeepingTimeTest, TimesSetBackSayNothing) {
  Rig rig;
  rig.Open(Pattern(100));
  rig.file.CloseKeepingTime();
  EXPECT_TRUE(rig.host.errorLines.empty());
  EXPECT_EQ(rig.host.CountOf(Op::SetStamp), 1u);
}

TEST(CloseKeepingTimeTest, RetriedCloseFindsTheArchiveClosed) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    Rig rig;
    rig.Open(Pattern(100));
    rig.run.Switches.ExtendedLevels = extended;
    rig.host.Script(Op::CloseArchive, {152});
    rig.host.keys = {'R', 'R'};
    EXPECT_EQ(ExitOf([&] { rig.file.CloseKeepingTime(); }), extended ? 6 : 1);
    EXPECT_EQ(rig.host.out,
              "   *** Drive not ready\r\n" + Asked + Fatal(103) + std::string(Abnormal));
    EXPECT_FALSE(rig.host.IsOpenArchive("A.ZIP"));
    // The retry repeats the close alone, and never hands a released handle to the host.
    EXPECT_EQ(rig.host.CountOf(Op::SetStamp), 1u);
    EXPECT_EQ(rig.host.CountOf(Op::CloseArchive), 1u);
    EXPECT_EQ(rig.host.keys.size(), 1u);
  }
}

TEST(CloseKeepingTimeTest, ClosedArchiveRefusesReadsWith103) {
  Rig rig;
  rig.Open(Pattern(100));
  rig.file.CloseKeepingTime();
  rig.host.calls.clear();
  EXPECT_EQ(ExitOf([&] { Read(rig.file, 4); }), 1);
  EXPECT_EQ(rig.host.out, Fatal(103) + std::string(Abnormal));
  EXPECT_EQ(rig.host.CountOf(Op::ReadAt), 0u);
}

}  // namespace
}  // namespace pelmorix::testing
