// The event log writer: the lines it appends, the end-of-file mark it drops, and the
// failures it swallows.
#include "log/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig.h"

namespace pelmorix::testing {
namespace {

using namespace std::string_literals;
using Kind = LogEventKind;

const std::string LogName = "LOGS\\IMP.LOG";

struct LogRig : Rig {
  LogRig() {
    run.ArchiveName = "TEST.ZIP";
    run.ArchivePath = "C:\\UP\\TEST.ZIP";
  }
  void Write(Kind kind, std::string_view text = {}, const std::string& name = LogName) {
    log.Write(kind, name, text);
  }
};

TEST(EventLogTest, ImproprietyLinesCarryTheTimeOfDay) {
  struct Case {
    int hour, minute;
    Kind kind;
    std::string line;
  };
  const Case cases[] = {
      {0, 0, Kind::AttributesResetEvent,
       "      Pelmorix:  Attributes Reset In TEST.ZIP at 00:00\r\n"},
      {0, 0, Kind::KbdCodesRemovedEvent,
       "      Pelmorix:  Kbd Codes Removed In TEST.ZIP at 00:00\r\n"},
      {9, 5, Kind::AttributesResetEvent,
       "      Pelmorix:  Attributes Reset In TEST.ZIP at 09:05\r\n"},
      {9, 5, Kind::KbdCodesRemovedEvent,
       "      Pelmorix:  Kbd Codes Removed In TEST.ZIP at 09:05\r\n"},
      {23, 59, Kind::AttributesResetEvent,
       "      Pelmorix:  Attributes Reset In TEST.ZIP at 23:59\r\n"},
      {23, 59, Kind::KbdCodesRemovedEvent,
       "      Pelmorix:  Kbd Codes Removed In TEST.ZIP at 23:59\r\n"},
      {12, 30, Kind::KbdCodesRemovedEvent,
       "      Pelmorix:  Kbd Codes Removed In TEST.ZIP at 12:30\r\n"},
      {10, 0, Kind::AttributesResetEvent,
       "      Pelmorix:  Attributes Reset In TEST.ZIP at 10:00\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogRig rig;
    rig.host.hour = c.hour;
    rig.host.minute = c.minute;
    rig.host.AddFile(LogName, "earlier line\r\n");
    // The text is not part of an impropriety line.
    rig.Write(c.kind, "not used");
    EXPECT_EQ(rig.host.Data(LogName), "earlier line\r\n" + c.line);
    EXPECT_EQ(rig.host.CountOf(Op::AppendLog), 1u);
    EXPECT_EQ(rig.host.out, "");
  }
}

TEST(EventLogTest, CommentEntryHoldsTheTextByteForByte) {
  const std::string text = "line one\r\nline two\r\n\0NUL\x1a after  \t  "s;
  LogRig rig;
  rig.host.AddFile(LogName, "");
  rig.Write(Kind::CommentFoundEvent, text);
  rig.log.Close();
  EXPECT_EQ(rig.host.Data(LogName), "Comment Found in C:\\UP\\TEST.ZIP:\r\n" + text + "\r\n\r\n");
  // One write per entry, put on disk, then closed.
  std::vector<Op> order;
  for (const Call& call : rig.host.calls) {
    if (call.op == Op::AppendLog || call.op == Op::SyncLog || call.op == Op::CloseLog) {
      order.push_back(call.op);
    }
  }
  EXPECT_EQ(order, (std::vector<Op>{Op::AppendLog, Op::SyncLog, Op::CloseLog}));
  EXPECT_EQ(rig.host.OpenHandles(), 0u);
}

TEST(EventLogTest, CommentEntryOfAFullChunk) {
  std::string text(255, ' ');
  text.replace(0, 5, "hello");
  LogRig rig;
  rig.Write(Kind::CommentFoundEvent, text);
  EXPECT_EQ(rig.host.Data(LogName), "Comment Found in C:\\UP\\TEST.ZIP:\r\n" + text + "\r\n\r\n");
}

TEST(EventLogTest, EntriesAreAppendedInTheOrderOfTheEvents) {
  LogRig rig;
  rig.host.hour = 9;
  rig.host.minute = 5;
  rig.Write(Kind::CommentFoundEvent, "abc");
  rig.Write(Kind::KbdCodesRemovedEvent);
  rig.Write(Kind::AttributesResetEvent);
  EXPECT_EQ(rig.host.Data(LogName),
            "Comment Found in C:\\UP\\TEST.ZIP:\r\nabc\r\n\r\n"
            "      Pelmorix:  Kbd Codes Removed In TEST.ZIP at 09:05\r\n"
            "      Pelmorix:  Attributes Reset In TEST.ZIP at 09:05\r\n");
}

TEST(EventLogTest, DropsATrailingEndOfFileMarkOnly) {
  struct Case {
    const char* name;
    std::string before;
    std::string kept;
    bool newLine = false;  // the log ends inside a line: the entry begins a line of its own
  };
  const std::string oldEntry =
      "Comment Found in A.ZIP:\r\nab\x1a"
      "cd\r\n\r\n";
  const Case cases[] = {
      {"one Ctrl-Z at the end", "old\r\n\x1a", "old\r\n"},
      {"a run of Ctrl-Z at the end", "old\r\n\x1a\x1a\x1a", "old\r\n"},
      {"nothing but a Ctrl-Z", "\x1a", ""},
      {"empty file", "", ""},
      {"no mark", "old\r\n", "old\r\n"},
      {"a line end follows it", "old\x1a\r\nmore\r\n", "old\x1a\r\nmore\r\n"},
      {"an earlier comment entry holds one", oldEntry, oldEntry},
      {"only the trailing run counts", "old\x1a\x1ax\x1a", "old\x1a\x1ax", true},
      {"a mark behind an entry that holds one", oldEntry + "\x1a", oldEntry},
      {"run that starts before the last 128 bytes", "abc" + std::string(200, '\x1a'),
       "abc" + std::string(72, '\x1a')},
      {"exactly 128 bytes", "x" + std::string(127, '\x1a'), "x", true},
      {"a last line without its end", "old\r\nlast", "old\r\nlast", true},
      {"an entry cut short", "      Pelmorix:  Kbd C", "      Pelmorix:  Kbd C", true},
      {"an entry cut short after its CR", "old\r", "old\r", true},
      {"a cut entry, then a mark", "old\r\nPelm\x1a", "old\r\nPelm", true},
      {"mark before the last 128 bytes", "x\x1a" + std::string(200, 'y') + "\r\n",
       "x\x1a" + std::string(200, 'y') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRig rig;
    rig.host.hour = 23;
    rig.host.minute = 59;
    rig.host.AddFile(LogName, c.before);
    rig.Write(Kind::AttributesResetEvent);
    EXPECT_EQ(rig.host.Data(LogName),
              c.kept + (c.newLine ? "\r\n" : "") +
                  "      Pelmorix:  Attributes Reset In TEST.ZIP at 23:59\r\n");
    EXPECT_EQ(rig.host.out, "");
  }
}

TEST(EventLogTest, AnEntryCutShortIsFollowedOnALineOfItsOwn) {
  struct Case {
    const char* name;
    size_t putBeforeFailing;  // bytes of the first entry that reach the log
    std::string between;      // what the second entry begins with
  };
  const std::string first = "      Pelmorix:  Kbd Codes Removed In TEST.ZIP at 00:00\r\n";
  const std::string second = "      Pelmorix:  Attributes Reset In TEST.ZIP at 00:00\r\n";
  const Case cases[] = {
      {"nothing written", 0, ""},
      {"cut inside the line", 16, "\r\n"},
      {"cut between CR and LF", first.size() - 1, "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRig rig;
    rig.host.AddFile(LogName, "old\r\n");
    rig.host.Script(Op::AppendLog, {101});
    rig.host.failingAppendPuts = c.putBeforeFailing;
    rig.Write(Kind::KbdCodesRemovedEvent);
    rig.Write(Kind::AttributesResetEvent);
    EXPECT_EQ(rig.host.Data(LogName),
              "old\r\n" + first.substr(0, c.putBeforeFailing) + c.between + second);
    // Once a whole entry is in, the next follows it directly.
    rig.Write(Kind::AttributesResetEvent);
    EXPECT_EQ(rig.host.Data(LogName),
              "old\r\n" + first.substr(0, c.putBeforeFailing) + c.between + second + second);
    rig.log.Close();
    EXPECT_EQ(rig.host.out, "");
  }
}

TEST(EventLogTest, MarkThatCannotBeDroppedStaysAndTheEntryStillFollows) {
  struct Case {
    const char* name;
    Op op;
    uint16_t result;
    size_t cuts;
  };
  const Case cases[] = {
      {"the cut fails", Op::TruncateLog, 5, 1},
      {"the cut fails on a device error", Op::TruncateLog, 160, 1},
      {"the read of the last bytes fails", Op::ReadLog, 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRig rig;
    rig.host.AddFile(LogName, "old\r\n\x1a\x1a");
    rig.host.Script(c.op, {c.result});
    rig.Write(Kind::AttributesResetEvent);
    rig.log.Close();
    // The entry is not lost for want of the cut.
    EXPECT_EQ(rig.host.Data(LogName),
              "old\r\n\x1a\x1a      Pelmorix:  Attributes Reset In TEST.ZIP at 00:00\r\n");
    EXPECT_EQ(rig.host.CountOf(Op::TruncateLog), c.cuts);
    EXPECT_EQ(rig.host.CountOf(Op::AppendLog), 1u);
    EXPECT_EQ(rig.host.CountOf(Op::SyncLog), 1u);
    EXPECT_EQ(rig.host.out, "");
    EXPECT_EQ(rig.host.OpenHandles(), 0u);
  }
}

TEST(EventLogTest, DeviceGetsTheLinesDirectly) {
  LogRig rig;
  MemoryFile& device = rig.host.AddFile("/dev/tty", "shown\x1a");
  device.device = true;
  rig.Write(Kind::KbdCodesRemovedEvent, {}, "/dev/tty");
  EXPECT_EQ(rig.host.Data("/dev/tty"),
            "shown\x1a      Pelmorix:  Kbd Codes Removed In TEST.ZIP at 00:00\r\n");
  EXPECT_EQ(rig.host.CountOf(Op::ReadLog), 0u);
  EXPECT_EQ(rig.host.CountOf(Op::TruncateLog), 0u);
}

TEST(EventLogTest, MissingLogIsCreatedByItsOpen) {
  LogRig rig;
  rig.Write(Kind::AttributesResetEvent);
  rig.log.Close();
  EXPECT_EQ(rig.host.CountOf(Op::OpenLog), 1u);
  EXPECT_EQ(rig.host.Data(LogName), "      Pelmorix:  Attributes Reset In TEST.ZIP at 00:00\r\n");
  EXPECT_EQ(rig.host.OpenHandles(), 0u);
}

TEST(EventLogTest, OtherOpenFailuresWriteNothing) {
  struct Case {
    const char* name;
    bool exists;
    bool readOnly;
    std::vector<uint16_t> openScript;
  };
  const Case cases[] = {
      {"directory missing", false, false, {3}},
      {"read-only", true, true, {}},
      {"access denied", true, false, {5}},
      {"no handle free", false, false, {4}},
      {"sharing violation", true, false, {32}},
      {"creation fails", false, false, {5}},
      {"creation fails on a full disk", false, false, {101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRig rig;
    if (c.exists) rig.host.AddFile(LogName, "old\r\n").readOnly = c.readOnly;
    rig.host.Script(Op::OpenLog, c.openScript);
    rig.Write(Kind::CommentFoundEvent, "text");
    EXPECT_EQ(rig.host.CountOf(Op::AppendLog), 0u);
    EXPECT_EQ(rig.host.files.count(LogName), c.exists ? 1u : 0u);
    if (c.exists) {
      EXPECT_EQ(rig.host.Data(LogName), "old\r\n");
    }
    // One open, which creates the log or fails: nothing is tried after it.
    EXPECT_EQ(rig.host.CountOf(Op::OpenLog), 1u);
    EXPECT_EQ(rig.host.out, "");
    EXPECT_EQ(rig.host.OpenHandles(), 0u);
  }
}

TEST(EventLogTest, FailingWriteIsSilentAndLeavesNothingPending) {
  struct Case {
    const char* name;
    Op op;
    uint16_t result;
  };
  const Case cases[] = {
      {"write fails", Op::AppendLog, 101},
      {"write fails on a device error", Op::AppendLog, 160},
      {"flush fails", Op::SyncLog, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRig rig;
    rig.host.AddFile(LogName, "old\r\n");
    rig.host.Script(c.op, {c.result});
    rig.Write(Kind::AttributesResetEvent);
    rig.log.Close();
    EXPECT_EQ(rig.host.out, "");
    EXPECT_EQ(rig.host.CountOf(Op::CloseLog), 1u);
    EXPECT_EQ(rig.host.OpenHandles(), 0u);
    // The next entry is written as if nothing had happened.
    rig.Write(Kind::KbdCodesRemovedEvent);
    rig.log.Close();
    std::string data = rig.host.Data(LogName);
    const std::string next = "      Pelmorix:  Kbd Codes Removed In TEST.ZIP at 00:00\r\n";
    ASSERT_GE(data.size(), next.size());
    EXPECT_EQ(data.substr(data.size() - next.size()), next);
    EXPECT_EQ(data.substr(0, 5), "old\r\n");
    EXPECT_EQ(rig.host.out, "");
  }
}

TEST(EventLogTest, EachLogIsOpenedOnceAndMadeDurableOncePerArchive) {
  // Many changed pieces of one archive's comments, then its impropriety lines: one open,
  // one write per entry, one flush to disk for the comment entries before the report goes
  // on and one for the rest, one close.
  const std::string other = "COM.LOG";
  LogRig rig;
  for (int piece = 0; piece < 50; ++piece) rig.Write(Kind::CommentFoundEvent, "piece", other);
  rig.log.Sync();
  std::vector<Call> syncs = rig.host.CallsOf(Op::SyncLog);
  ASSERT_EQ(syncs.size(), 1u);
  rig.log.Sync();  // nothing new: nothing to flush
  rig.Write(Kind::KbdCodesRemovedEvent);
  rig.Write(Kind::AttributesResetEvent);
  rig.log.Close();
  // Neither log existed: each was made by its one open.
  EXPECT_EQ(rig.host.CountOf(Op::OpenLog), 2u);
  EXPECT_EQ(rig.host.CountOf(Op::AppendLog), 52u);
  EXPECT_EQ(rig.host.CountOf(Op::SyncLog), 2u);
  EXPECT_EQ(rig.host.CountOf(Op::CloseLog), 2u);
  EXPECT_EQ(rig.host.OpenHandles(), 0u);
  // Every entry is whole in one write.
  for (const Call& call : rig.host.CallsOf(Op::AppendLog)) {
    EXPECT_TRUE(call.data == "Comment Found in C:\\UP\\TEST.ZIP:\r\npiece\r\n\r\n" ||
                call.data.rfind("      Pelmorix:  ", 0) == 0)
        << call.data;
  }
  std::string comments;
  for (int piece = 0; piece < 50; ++piece) {
    comments += "Comment Found in C:\\UP\\TEST.ZIP:\r\npiece\r\n\r\n";
  }
  EXPECT_EQ(rig.host.Data(other), comments);
  // The next archive opens its logs again.
  rig.Write(Kind::CommentFoundEvent, "next", other);
  EXPECT_EQ(rig.host.CountOf(Op::OpenLog), 3u);
  rig.log.Close();
}

TEST(EventLogTest, ALogThatCannotBeOpenedIsNotTriedAgainForTheArchive) {
  LogRig rig;
  rig.host.AddFile(LogName, "old\r\n");
  rig.host.Script(Op::OpenLog, {32});
  for (int piece = 0; piece < 5; ++piece) rig.Write(Kind::CommentFoundEvent, "x");
  rig.log.Close();
  EXPECT_EQ(rig.host.CountOf(Op::OpenLog), 1u);
  EXPECT_EQ(rig.host.CountOf(Op::CloseLog), 0u);
  EXPECT_EQ(rig.host.Data(LogName), "old\r\n");
  rig.Write(Kind::CommentFoundEvent, "y");  // the next archive tries again
  rig.log.Close();
  EXPECT_EQ(rig.host.Data(LogName), "old\r\nComment Found in C:\\UP\\TEST.ZIP:\r\ny\r\n\r\n");
}

TEST(EventLogTest, NamesAreShownInCaretNotationAndTheTextIsNot) {
  LogRig rig;
  rig.host.hour = 9;
  rig.host.minute = 5;
  rig.run.ArchiveName = "\x1b[1A\x1b[2K\rX\nY\x7f\x81.ZIP";
  rig.run.ArchivePath = "UP\x1b]0;t\x07\\" + rig.run.ArchiveName;
  const std::string text = "clean\r\n\x07text";
  rig.Write(Kind::CommentFoundEvent, text);
  rig.Write(Kind::KbdCodesRemovedEvent);
  rig.Write(Kind::AttributesResetEvent);
  rig.log.Close();
  const std::string name = "^[[1A^[[2K^MX^JY^?\x81.ZIP";
  EXPECT_EQ(rig.host.Data(LogName), "Comment Found in UP^[]0;t^G\\" + name + ":\r\n" + text +
                                        "\r\n\r\n      Pelmorix:  Kbd Codes Removed In " + name +
                                        " at 09:05\r\n      Pelmorix:  Attributes Reset In " +
                                        name + " at 09:05\r\n");
}

TEST(EventLogTest, UnderStrictCleaningRawC1BytesInNamesAreShownToo) {
  LogRig rig;
  rig.host.hour = 9;
  rig.host.minute = 5;
  rig.run.Switches.StrictCleaning = true;
  rig.run.ArchiveName =
      "\x9b"
      "2J\x81\xc3\xa9.ZIP";
  rig.run.ArchivePath = "UP\x9d\\" + rig.run.ArchiveName;
  const std::string text = "kept \x81 as cleaned";
  rig.Write(Kind::CommentFoundEvent, text);
  rig.Write(Kind::KbdCodesRemovedEvent);
  rig.log.Close();
  const std::string name = "M-^[2JM-^A\xc3\xa9.ZIP";  // UTF-8 é is left whole
  EXPECT_EQ(rig.host.Data(LogName), "Comment Found in UPM-^]\\" + name + ":\r\n" + text +
                                        "\r\n\r\n      Pelmorix:  Kbd Codes Removed In " + name +
                                        " at 09:05\r\n");
}

}  // namespace
}  // namespace pelmorix::testing
