// The comment scrubber: which sequences a chunk loses, and how a comment is read, written
// back and logged chunk by chunk.
#include "zip/scrubber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rig.h"
#include "zip/strict_scrub.h"

namespace pelmorix::testing {
namespace {

using namespace std::string_literals;
using Outcome = CommentOutcome;

constexpr const char* TerminatorSet = "ABCDHJKRfhmnpsu";

std::string Blanks(size_t n) { return std::string(n, ' '); }

struct ChunkCase {
  const char* name;
  std::string input;
  std::string cleaned;
  Outcome before;
  Outcome after;
  bool changed;
};

std::vector<ChunkCase> ChunkCases() {
  const Outcome none = Outcome::NoneRemoved;
  const Outcome ansi = Outcome::AnsiRemoved;
  const Outcome remap = Outcome::RemapRemoved;
  std::string fullChunk;
  for (int i = 0; i < 85; ++i) fullChunk += "\x1b[m";
  return {
      {"colour sequence inside text", "AB\x1b[1;33mCD", "ABCD" + Blanks(7), none, ansi, true},
      {"shortest sequence", "\x1b[m", Blanks(3), none, ansi, true},
      {"remap with terminators in quotes", "\x1b[0;68;\"dir /p\";13p", Blanks(19), none, remap,
       true},
      {"clear screen then remap", "A\x1b[2J\x1b[0;59;\"CLS\";13pB", "AB" + Blanks(20), none, remap,
       true},
      {"a later m does not lower the remap", "\x1b[1m\x1b[0;68;\"x\";13p\x1b[0m", Blanks(22), none,
       remap, true},
      {"small l runs on to the next member", "\x1b[2lHello", "ello" + Blanks(5), none, ansi, true},
      {"no terminator", "Hi\x1b[1;3", "Hi" + Blanks(5), none, ansi, true},
      {"bare introducer at the end", "x\x1b[", "x" + Blanks(2), none, ansi, true},
      // A quoted string ends only at the quote that opened it.
      {"an apostrophe inside double quotes", "\x1b[0;68;\"don't\"pOK", "OK" + Blanks(15), none,
       remap, true},
      {"an apostrophe and a blank inside double quotes", "hi\x1b[0;68;\"don't del\";13p",
       "hi" + Blanks(22), none, remap, true},
      {"one apostrophe in a quoted string", "hi\x1b[0;68;\"it's\";13p", "hi" + Blanks(17), none,
       remap, true},
      {"a double quote inside apostrophes", "\x1b['say \"p'pZ", "Z" + Blanks(11), none, remap,
       true},
      {"ESC without a bracket stays", "\x1b\x63\x1bXtext", "\x1b\x63\x1bXtext", none, none, false},
      {"ESC before a sequence forms a new introducer", "\x1b\x1b[1m[X", Blanks(7), none, ansi,
       true},
      {"NUL is an ordinary character", "a\0b\x1b[5mc"s, "a\0bc"s + Blanks(4), none, ansi, true},
      {"capital P does not end a sequence", "\x1b[5Pz", Blanks(5), none, ansi, true},
      {"capital P passed over up to m", "\x1b[1PmZ", "Z" + Blanks(5), none, ansi, true},
      {"quotes close again", "\x1b['m'Hx", "x" + Blanks(6), none, ansi, true},
      {"double quote not closed by an apostrophe", "\x1b[\"a'mZ", Blanks(7), none, ansi, true},
      {"two sequences", "\x1b[1mA\x1b[2mB", "AB" + Blanks(8), none, ansi, true},
      {"terminator as the last byte", "ab\x1b[K", "ab" + Blanks(3), none, ansi, true},
      {"a full chunk of sequences", fullChunk, Blanks(255), none, ansi, true},
      {"remap never lowered by a plain sequence", "\x1b[0m", Blanks(4), remap, remap, true},
      {"remap kept without a terminator", "\x1b[1", Blanks(3), remap, remap, true},
      {"ansi kept without a terminator", "\x1b[1", Blanks(3), ansi, ansi, true},
      {"ansi raised by a remap", "\x1b[p", Blanks(3), ansi, remap, true},
      {"ansi kept by another ansi", "\x1b[s", Blanks(3), ansi, ansi, true},
      {"clean text leaves the outcome", "plain text", "plain text", remap, remap, false},
      {"empty chunk", "", "", none, none, false},
      {"ESC as the last byte becomes a blank", "abc\x1b", "abc ", none, ansi, true},
      {"bracket before a final ESC", "[\x1b", "[ ", none, ansi, true},
      // Controls a terminal executes between ESC and [ still begin the sequence.
      {"CR inside the introducer", "\x1b\r[0;68;\"del *.*\";13p", Blanks(21), none, remap, true},
      {"NUL inside the introducer", "a\x1b\0[1mb"s, "ab" + Blanks(5), none, ansi, true},
      {"DEL inside the introducer", "\x1b\x7f[mZ", "Z" + Blanks(4), none, ansi, true},
      {"a run of BEL SO BS LF", "\x1b\x07\x0e\x08\n[m!", "!" + Blanks(7), none, ansi, true},
      {"0x19 and 0x1C to 0x1F are in the run", "\x1b\x19\x1c\x1d\x1e\x1f[m", Blanks(8), none, ansi,
       true},
      {"CAN cancels the introducer", "\x1b\x18[1m", "\x1b\x18[1m", none, none, false},
      {"SUB cancels the introducer", "\x1b\x1a[1m", "\x1b\x1a[1m", none, none, false},
      {"ESC begins a new one", "\x1b\x1b\r[mZ", "\x1bZ" + Blanks(4), none, ansi, true},
      {"controls without a bracket stay", "\x1b\r\nX", "\x1b\r\nX", none, none, false},
      {"ESC and controls before a sequence", "\x1b\r\x1b[1m[X", Blanks(8), none, ansi, true},
      {"an unfinished introducer with controls at the end", "ab\x1b\r\n", "ab" + Blanks(3), none,
       ansi, true},
      {"an ESC whose run holds a NUL is blanked", "a\x1b\0b"s, "a  b", none, ansi, true},
      {"with its whole run",
       "a\x1b\r\0\x01"
       "b"s,
       "a" + Blanks(4) + "b", none, ansi, true},
      {"the NUL rule ahead of a sequence without terminator", "a\x1b\0b\x1b[1"s, "a  b" + Blanks(3),
       none, ansi, true},
      {"a NUL not right behind an ESC stays", "a\x1bx\0b"s, "a\x1bx\0b"s, none, none, false},
  };
}

TEST(ScrubChunkTest, RemovesSequencesKeepingTheLength) {
  for (const ChunkCase& c : ChunkCases()) {
    SCOPED_TRACE(c.name);
    std::string text = c.input;
    Outcome outcome = c.before;
    bool changed = ScrubChunk(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()), outcome);
    EXPECT_EQ(text, c.cleaned);
    EXPECT_EQ(outcome, c.after);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(ScrubChunkTest, ExactlyTheFifteenTerminatorsEndASequence) {
  const std::string members = TerminatorSet;
  for (int value = 0; value < 256; ++value) {
    char c = static_cast<char>(value);
    SCOPED_TRACE(value);
    std::string text = "\x1b["s + c + "!";
    Outcome outcome = Outcome::NoneRemoved;
    EXPECT_TRUE(ScrubChunk(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()),
                           outcome));
    if (members.find(c) != std::string::npos) {
      EXPECT_EQ(text, "!" + Blanks(3));
      EXPECT_EQ(outcome, c == 'p' ? Outcome::RemapRemoved : Outcome::AnsiRemoved);
    } else {
      // Cut off without a terminator, still a removal.
      EXPECT_EQ(text, Blanks(4));
      EXPECT_EQ(outcome, Outcome::AnsiRemoved);
    }
  }
}

// ScrubComment on an archive: a prefix, the comment, and bytes behind it that hold a
// sequence of their own, so that touching them shows.
constexpr uint32_t CommentAt = 10;
const std::string Prefix = "PK-PREFIX:";
const std::string Behind = "\x1b[1mBEHIND";

std::string Filler(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

struct Scrubbed {
  std::string archive;  ///< the whole file afterwards
  std::vector<Call> writes;
  uint32_t position;  ///< where the call left the archive
  Outcome outcome;
};

Scrubbed ScrubIn(Rig& rig, const std::string& archive, uint16_t length,
                 Outcome outcome = Outcome::NoneRemoved) {
  rig.Open(archive);
  rig.file.SeekTo(CommentAt);
  ScrubComment(rig.file, rig.log, length, outcome);
  rig.file.FlushWrites();  // as the close would
  return {rig.host.Data("A.ZIP"), rig.host.CallsOf(Op::WriteAt),
          static_cast<uint32_t>(rig.file.Position()), outcome};
}

struct LengthCase {
  uint16_t length;
  std::vector<bool> introducerInChunk;
  std::vector<std::pair<uint32_t, uint32_t>> changed;  ///< offset in the comment, length
};

// The comment is scrubbed in chunks of 255; what changed goes back in one write, from the
// first changed chunk to the last, so that a stop leaves it as it was or cleaned.
TEST(ScrubCommentTest, ScrubsInChunksOf255AndWritesBackOnce) {
  std::vector<LengthCase> cases = {
      {255, {true}, {{0, 255}}},
      {256, {true, false}, {{0, 255}}},
      {510, {true, true}, {{0, 255}, {255, 255}}},
      {511, {true, true, false}, {{0, 255}, {255, 255}}},
      {700, {true, false, true}, {{0, 255}, {510, 190}}},
  };
  LengthCase longest{65535, std::vector<bool>(257, true), {}};
  for (uint32_t k = 0; k < 257; ++k) longest.changed.push_back({k * 255, 255});
  cases.push_back(longest);

  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.length);
    std::string comment = Filler(c.length);
    std::string cleaned = comment;
    for (size_t k = 0; k < c.introducerInChunk.size(); ++k) {
      if (!c.introducerInChunk[k]) continue;
      size_t start = k * 255;
      size_t n = std::min<size_t>(255, c.length - start);
      comment.replace(start, 3, "\x1b[m");
      cleaned.replace(start, n, comment.substr(start + 3, n - 3) + Blanks(3));
    }
    Rig rig;
    Scrubbed s = ScrubIn(rig, Prefix + comment + Behind, c.length);
    EXPECT_EQ(s.archive, Prefix + cleaned + Behind);
    EXPECT_EQ(s.position, CommentAt + c.length);
    EXPECT_EQ(s.outcome, Outcome::AnsiRemoved);
    ASSERT_EQ(s.writes.size(), 1u);
    const uint32_t from = c.changed.front().first;
    const uint32_t to = c.changed.back().first + c.changed.back().second;
    EXPECT_EQ(s.writes[0].position, CommentAt + from);
    EXPECT_EQ(s.writes[0].count, to - from);
    EXPECT_EQ(s.writes[0].data, cleaned.substr(from, to - from));
    // Nothing else on the host: logs stay closed when no comment log is named.
    EXPECT_EQ(rig.host.CountOf(Op::OpenLog), 0u);
  }
}

TEST(ScrubCommentTest, LengthZeroTouchesNothing) {
  Rig rig;
  Scrubbed s = ScrubIn(rig, Prefix + Behind, 0);
  EXPECT_EQ(s.archive, Prefix + Behind);
  EXPECT_TRUE(s.writes.empty());
  EXPECT_EQ(s.position, CommentAt);
  EXPECT_EQ(s.outcome, Outcome::NoneRemoved);
}

// What one chunk hands to the next chunk of the same comment.
TEST(ScrubChunkTest, SequencesGoOnAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> cleaned;
    std::vector<bool> changed;
    Outcome after;
  };
  const Outcome none = Outcome::NoneRemoved;
  const Outcome ansi = Outcome::AnsiRemoved;
  const Outcome remap = Outcome::RemapRemoved;
  const std::vector<Case> cases = {
      {"an introducer split by the boundary",
       {std::string(254, 'x') + "\x1b", "[0;68;\"del *.*\";13p and some text"},
       {std::string(254, 'x') + " ", " and some text" + Blanks(19)},
       {true, true},
       remap},
      {"a colour sequence cut by the boundary",
       {std::string(251, 'q') + "\x1b[1;", "33mqq"},
       {std::string(251, 'q') + Blanks(4), "qq" + Blanks(3)},
       {true, true},
       ansi},
      {"the quoted state goes on",
       {"\x1b[0;68;\"di", "r /p\";13pZ"},
       {Blanks(10), "Z" + Blanks(9)},
       {true, true},
       remap},
      {"a sequence through a whole chunk",
       {"ab\x1b[1;", "2;3", "mZ"},
       {"ab" + Blanks(4), Blanks(3), "Z "},
       {true, true, true},
       ansi},
      {"controls and a bracket begin the next chunk",
       {"x\x1b", "\r[1mY"},
       {"x ", "Y" + Blanks(4)},
       {true, true},
       ansi},
      {"a chunk of controls passes the state on",
       {"x\x1b", "\r\n", "[1mY"},
       {"x ", "\r\n", "Y" + Blanks(3)},
       {true, false, true},
       ansi},
      {"anything else ends the state",
       {"x\x1b", "\rhello[1m"},
       {"x ", "\rhello[1m"},
       {true, false},
       ansi},
      {"a bracket at the next chunk's start with no ESC before it",
       {"abc", "[1m"},
       {"abc", "[1m"},
       {false, false},
       none},
      {"the opening quote goes on",
       {"\x1b[0;68;\"it", "'s\";13pZ"},
       {Blanks(10), "Z" + Blanks(7)},
       {true, true},
       remap},
      {"an ESC at the next chunk's start ends the state and begins its own",
       {"x\x1b", "\x1b[mZ"},
       {"x ", "Z" + Blanks(3)},
       {true, true},
       ansi},
      {"a lone ESC at the end, plain text after",
       {"abc\x1b", "def"},
       {"abc ", "def"},
       {true, false},
       ansi},
      {"a sequence ended at the chunk's last byte carries nothing",
       {"x\x1b[1m", "[2J"},
       {"x" + Blanks(4), "[2J"},
       {true, false},
       ansi},
      {"after the carried sequence the chunk is searched as before",
       {"\x1b[1", "mA\x1b[2JB"},
       {Blanks(3), "AB" + Blanks(5)},
       {true, true},
       ansi},
      {"an ESC and a NUL at the end carry the state",
       {"ab\x1b\0"s, "[0;59;\"x\";13p!"},
       {"ab  ", "!" + Blanks(13)},
       {true, true},
       remap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = Outcome::NoneRemoved;
    ScrubCarry carry;
    for (size_t k = 0; k < c.chunks.size(); ++k) {
      std::string text = c.chunks[k];
      bool changed = ScrubChunk(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()), outcome, carry);
      EXPECT_EQ(text, c.cleaned[k]) << "chunk " << k;
      EXPECT_EQ(changed, c.changed[k]) << "chunk " << k;
    }
    EXPECT_EQ(outcome, c.after);
  }
}

// The rules of a chunk's scrub, each applied as it reads, with no thought for speed: the
// leftmost sequence is removed, and the text searched again from its start, until none is
// left; then the unfinished introducer at the end and the ESCs whose runs hold a NUL.
struct ModelScrub {
  static bool Control(uint8_t c) {
    return (c <= 0x1F && c != 0x18 && c != 0x1A && c != 0x1B) || c == 0x7F;
  }
  static size_t Run(const std::vector<uint8_t>& t, size_t from) {
    while (from < t.size() && Control(t[from])) ++from;
    return from;
  }
  // The terminator's place from `from` on, quotes heeded; t.size() where there is none.
  static size_t Terminator(const std::vector<uint8_t>& t, size_t from, uint8_t& quote) {
    const std::string members = TerminatorSet;
    for (size_t i = from; i < t.size(); ++i) {
      const uint8_t c = t[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (members.find(static_cast<char>(c)) != std::string::npos) {
        return i;
      } else if (c == '\'' || c == '"') {
        quote = c;
      }
    }
    return t.size();
  }
  static void Raise(Outcome& outcome, uint8_t terminator) {
    if (terminator == 'p') {
      outcome = Outcome::RemapRemoved;
    } else if (outcome != Outcome::RemapRemoved) {
      outcome = Outcome::AnsiRemoved;
    }
  }

  // Scrubs `chunk` as ScrubChunk does, going on from `carry`.
  static bool Scrub(std::string& chunk, Outcome& outcome, ScrubCarry& carry) {
    const size_t n = chunk.size();
    if (n == 0) return false;  // nothing changes, and what was handed on goes on
    std::vector<uint8_t> t(chunk.begin(), chunk.end());
    bool changed = false;
    bool open = false;  // a sequence without a terminator runs to the end
    uint8_t quote = 0;
    // A sequence the chunk before began goes on from `from` up to its terminator, and all of
    // the chunk up to there goes.
    auto goOn = [&](size_t from) {
      const size_t end = Terminator(t, from, quote);
      changed = true;
      if (end == n) {
        open = true;
        t.clear();
      } else {
        Raise(outcome, t[end]);
        t.erase(t.begin(), t.begin() + static_cast<ptrdiff_t>(end + 1));
      }
    };
    // What the chunk before left: the rest of a sequence, or of an introducer.
    if (carry.Carried == ScrubCarry::State::AfterEsc) {
      const size_t run = Run(t, 0);
      if (run == n) return false;
      carry = {};
      if (t[run] == '[') goOn(run + 1);
    } else if (carry.Carried == ScrubCarry::State::InSequence) {
      quote = carry.Quote;
      carry = {};
      goOn(0);
    }
    while (!open) {
      size_t start = t.size();
      for (size_t i = 0; i < t.size(); ++i) {
        const size_t run = Run(t, i + 1);
        if (t[i] == 0x1B && run < t.size() && t[run] == '[') {
          start = i;
          break;
        }
      }
      if (start == t.size()) break;
      changed = true;
      quote = 0;
      const size_t end = Terminator(t, Run(t, start + 1) + 1, quote);
      if (end == t.size()) {
        open = true;
        t.resize(start);
        break;
      }
      Raise(outcome, t[end]);
      t.erase(t.begin() + static_cast<ptrdiff_t>(start),
              t.begin() + static_cast<ptrdiff_t>(end + 1));
    }
    if (open) carry = {ScrubCarry::State::InSequence, quote};
    t.resize(n, ' ');
    size_t tail = n;
    while (tail > 0 && Control(t[tail - 1])) --tail;
    if (tail > 0 && t[tail - 1] == 0x1B) {
      std::fill(t.begin() + static_cast<ptrdiff_t>(tail - 1), t.end(), ' ');
      changed = true;
      carry.Carried = ScrubCarry::State::AfterEsc;
    }
    for (size_t i = 0; i < n; ++i) {
      if (t[i] != 0x1B) continue;
      const size_t run = Run(t, i + 1);
      if (std::find(t.begin() + static_cast<ptrdiff_t>(i + 1),
                    t.begin() + static_cast<ptrdiff_t>(run),
                    0) != t.begin() + static_cast<ptrdiff_t>(run)) {
        std::fill(t.begin() + static_cast<ptrdiff_t>(i), t.begin() + static_cast<ptrdiff_t>(run),
                  ' ');
        changed = true;
      }
      i = run - 1;
    }
    if (changed && outcome == Outcome::NoneRemoved) outcome = Outcome::AnsiRemoved;
    chunk.assign(t.begin(), t.end());
    return changed;
  }
};

// Comments of random chunks drawn from the bytes the rules look at (ESC, [, introducer
// controls, CAN and SUB, quotes, terminators, NUL, letters that are none), scrubbed chunk
// after chunk as ScrubChunk scrubs them and as the rules, applied one by one, would: the same
// text, the same carry from chunk to chunk, the same outcome and the same verdict.
TEST(ScrubChunkTest, AgreesWithTheRulesAppliedOneByOne) {
  const std::string alphabet = "\x1b\x1b\x1b[[[\r\n\x07\x7f\x18\x1a'\"mpJ1;xP "s + '\0';
  std::mt19937 random(11);
  for (int comment = 0; comment < 20000; ++comment) {
    Outcome outcome = comment % 7 == 0 ? Outcome::AnsiRemoved : Outcome::NoneRemoved;
    Outcome modelOutcome = outcome;
    ScrubCarry carry;
    ScrubCarry modelCarry;
    const int chunks = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < chunks; ++k) {
      // Mostly short chunks, where the rules meet one another; now and then a whole one.
      const size_t size = random() % 8 == 0 ? ChunkSize : random() % 24;
      std::string text;
      for (size_t i = 0; i < size; ++i) text += alphabet[random() % alphabet.size()];
      std::string expected = text;
      const bool modelChanged = ModelScrub::Scrub(expected, modelOutcome, modelCarry);
      SCOPED_TRACE(::testing::Message() << "comment " << comment << ", chunk " << k << ": "
                                        << ::testing::PrintToString(text));
      const bool changed = ScrubChunk(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()), outcome, carry);
      ASSERT_EQ(text, expected);
      ASSERT_EQ(changed, modelChanged);
      ASSERT_EQ(outcome, modelOutcome);
      ASSERT_EQ(carry.Carried, modelCarry.Carried);
      if (carry.Carried == ScrubCarry::State::InSequence) {
        ASSERT_EQ(carry.Quote, modelCarry.Quote);
      }
    }
  }
}

TEST(ScrubCommentTest, SequenceCutByAChunkBoundaryIsRemovedFromBothChunks) {
  std::string comment = std::string(251, 'q') + "\x1b[1;33mqq";
  ASSERT_EQ(comment.size(), 260u);
  const std::string first = std::string(251, 'q') + Blanks(4);
  const std::string second = "qq" + Blanks(3);
  Rig rig;
  Scrubbed s = ScrubIn(rig, Prefix + comment + Behind, 260);
  EXPECT_EQ(s.archive, Prefix + first + second + Behind);
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0].position, CommentAt);
  EXPECT_EQ(s.writes[0].data, first + second);
  EXPECT_EQ(s.outcome, Outcome::AnsiRemoved);
  EXPECT_EQ(s.position, CommentAt + 260);
}

TEST(ScrubCommentTest, IntroducerSplitByAChunkBoundaryIsRemovedAndLoggedTwice) {
  const std::string remap = "[0;68;\"del *.*\";13p";
  std::string comment = std::string(254, 'x') + "\x1b" + remap + Filler(45 - remap.size());
  ASSERT_EQ(comment.size(), 300u);
  const std::string first = std::string(254, 'x') + " ";
  const std::string second = Filler(45 - remap.size()) + Blanks(remap.size());
  Rig rig;
  rig.run.Switches.CommentLogName = "C.LOG";
  rig.run.ArchivePath = "A.ZIP";
  Scrubbed s = ScrubIn(rig, Prefix + comment + Behind, 300);
  EXPECT_EQ(s.archive, Prefix + first + second + Behind);
  EXPECT_EQ(s.outcome, Outcome::RemapRemoved);
  ASSERT_EQ(s.writes.size(), 1u);
  const std::string head = "Comment Found in A.ZIP:\r\n";
  EXPECT_EQ(rig.host.Data("C.LOG"), head + first + "\r\n\r\n" + head + second + "\r\n\r\n");
  EXPECT_EQ(s.position, CommentAt + 300);
}

TEST(ScrubCommentTest, NothingCarriesFromOneCommentToTheNext) {
  // The first comment ends inside a sequence, the second in an unfinished introducer; the
  // comment after each begins as if nothing came before.
  const std::string archive = Prefix + "\x1b[1;" + "2mX" + "ab\x1b" + "[1m";
  Rig rig;
  rig.Open(archive);
  Outcome outcome = Outcome::NoneRemoved;
  rig.file.SeekTo(CommentAt);
  for (uint16_t length : {4, 3, 3, 3}) ScrubComment(rig.file, rig.log, length, outcome);
  rig.file.FlushWrites();
  EXPECT_EQ(rig.host.Data("A.ZIP"), Prefix + Blanks(4) + "2mX" + "ab " + "[1m");
  EXPECT_EQ(outcome, Outcome::AnsiRemoved);
}

TEST(ScrubCommentTest, CommentPastTheEndIsWrittenBackAtTheLengthPresent) {
  Rig rig;
  Scrubbed s = ScrubIn(rig, Prefix + "ab\x1b[mcd", 300);
  EXPECT_EQ(s.archive, Prefix + "abcd" + Blanks(3));
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0].position, CommentAt);
  EXPECT_EQ(s.writes[0].data, "abcd" + Blanks(3));
  EXPECT_EQ(s.outcome, Outcome::AnsiRemoved);
  EXPECT_EQ(s.position, CommentAt + 7);
}

TEST(ScrubCommentTest, OutcomeCarriesOverFromAnEarlierComment) {
  std::string remap = "\x1b[0;68;\"dir\";13p";
  std::string archive = Prefix + remap + "plain text";
  Rig rig;
  rig.Open(archive);
  Outcome outcome = Outcome::NoneRemoved;
  rig.file.SeekTo(CommentAt);
  ScrubComment(rig.file, rig.log, static_cast<uint16_t>(remap.size()), outcome);
  EXPECT_EQ(outcome, Outcome::RemapRemoved);
  ScrubComment(rig.file, rig.log, 10, outcome);
  rig.file.FlushWrites();
  EXPECT_EQ(outcome, Outcome::RemapRemoved);
  EXPECT_EQ(rig.host.Data("A.ZIP"), Prefix + Blanks(remap.size()) + "plain text");
}

TEST(ScrubCommentTest, EachChangedChunkGoesToTheCommentLogOnce) {
  // Chunk 0 opens with a sequence; chunk 1 is clean; chunk 2 (bytes 510 to 699) holds a
  // sequence, a CR LF, a Ctrl-Z and blanks, and ends in an introducer without a terminator.
  std::string comment = Filler(700);
  comment.replace(0, 3, "\x1b[m");
  comment.replace(600, 9, "\x1b[2J\r\n\x1a  ");
  comment.replace(698, 2, "\x1b[");
  std::string chunk0 = comment.substr(3, 252) + Blanks(3);
  std::string chunk2 = comment.substr(510, 90) + "\r\n\x1a  " + comment.substr(609, 89) + Blanks(6);
  ASSERT_EQ(chunk2.size(), 190u);

  Rig rig;
  rig.run.Switches.CommentLogName = "LOGS\\COMMENT.LOG";
  rig.run.ArchivePath = "UPLOADS\\A.ZIP";
  Scrubbed s = ScrubIn(rig, Prefix + comment + Behind, 700);

  // One write from the first changed chunk to the last, the clean chunk between as it was.
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0].position, CommentAt);
  EXPECT_EQ(s.writes[0].data, chunk0 + comment.substr(255, 255) + chunk2);
  const std::string head = "Comment Found in UPLOADS\\A.ZIP:\r\n";
  EXPECT_EQ(rig.host.Data("LOGS\\COMMENT.LOG"),
            head + chunk0 + "\r\n\r\n" + head + chunk2 + "\r\n\r\n");

  // The comment is written back before its chunks are logged, and the archive stays open
  // meanwhile.
  std::vector<Op> order;
  for (const Call& call : rig.host.calls) {
    if (call.op == Op::WriteAt || call.op == Op::AppendLog) order.push_back(call.op);
  }
  EXPECT_EQ(order, (std::vector<Op>{Op::WriteAt, Op::AppendLog, Op::AppendLog}));
  EXPECT_TRUE(rig.host.IsOpenArchive("A.ZIP"));
}

TEST(ScrubCommentTest, UnchangedCommentIsNeitherWrittenNorLogged) {
  Rig rig;
  rig.run.Switches.CommentLogName = "COMMENT.LOG";
  rig.run.ArchivePath = "A.ZIP";
  std::string comment = Filler(600);
  Scrubbed s = ScrubIn(rig, Prefix + comment + Behind, 600);
  EXPECT_TRUE(s.writes.empty());
  EXPECT_EQ(rig.host.files.count("COMMENT.LOG"), 0u);
  EXPECT_EQ(rig.host.CountOf(Op::OpenLog), 0u);
}

// Many shown texts and the comment behind them: one write for all, from the first change to
// the last, and one comment-log entry for the texts.
TEST(ScrubCommentTest, TextsAndCommentOfOneHeaderGoBackInOneWrite) {
  // QDOS subfields of one byte each: the byte is the text readers show.
  std::string extra;
  for (uint32_t k = 0; k < 2000; ++k) {
    extra += "\x4a\xfb\x01\x00"s + std::string(k % 3 == 0 ? "\x1b" : "q");
  }
  const ShownExtraField field{CommentAt, static_cast<uint16_t>(extra.size())};
  const std::string comment = "see \x1b[1mthis";
  Rig rig;
  rig.run.Switches.CommentLogName = "C.LOG";
  rig.run.ArchivePath = "A.ZIP";
  rig.Open(Prefix + extra + comment + Behind);
  rig.file.SeekTo(CommentAt + static_cast<uint32_t>(extra.size()));
  Outcome outcome = Outcome::NoneRemoved;
  ScrubTextsAndComment(rig.file, rig.log, field, static_cast<uint16_t>(comment.size()), outcome);
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 1u) << "written before the log tells of it";
  std::string cleanedExtra = extra;
  std::string shown;
  for (size_t at = 4; at < extra.size(); at += 5) {
    if (extra[at] == '\x1b') {
      cleanedExtra[at] = ' ';
      shown += ' ';
    }
  }
  const std::string cleanedComment = "see this" + Blanks(4);
  EXPECT_EQ(rig.host.Data("A.ZIP"), Prefix + cleanedExtra + cleanedComment + Behind);
  EXPECT_EQ(outcome, Outcome::AnsiRemoved);
  const std::vector<Call> writes = rig.host.CallsOf(Op::WriteAt);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, CommentAt + 4);
  EXPECT_EQ(writes[0].data, (cleanedExtra + cleanedComment).substr(4));
  const std::string head = "Comment Found in A.ZIP:\r\n";
  EXPECT_EQ(rig.host.Data("C.LOG"), head + shown + "\r\n\r\n" + head + cleanedComment + "\r\n\r\n");
  EXPECT_EQ(rig.file.Position(), CommentAt + extra.size() + comment.size());
}

// One-byte texts are told in the scrub loop, and a run of texts without ESC is passed by one
// search: each text still ends as a comment of its own scrubbed alone would, with strict
// cleaning too, where a text without ESC may still change.
TEST(ScrubCommentTest, ShortTextsEndAsEachScrubbedAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"lone ESCs", {"\x1b", "\x1b", "\x1b"}},
      {"no ESC", {"a", "\x07", "\x9b", "bc", "\x7f"}},
      {"mixed lengths",
       {"\x1b", "a", "\x1b[", "\x07", "x\x1b[1mz", "\x1b",
        "\x9b"
        "2J"}},
      {"ESC only between the texts", {"a", "b"}},
      // One header for all: a run whose first ESC and last ESC stand inside it.
      {"a run of one-byte texts", {"a", "b", "\x1b", "c", "\x1b", "\x1b", "d"}},
  };
  for (const Case& c : cases) {
    for (bool strictly : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (strictly ? ", strict" : ""));
      // Each text in a Unicode comment subfield of its own, whose CRC holds an ESC outside
      // every text.
      std::string extra;
      std::vector<std::pair<size_t, size_t>> texts;  // where each text stands in `extra`
      for (const std::string& text : c.texts) {
        extra += "\x75\x63"s + static_cast<char>(5 + text.size()) + "\x00\x01\x1bQDS"s;
        texts.emplace_back(extra.size(), text.size());
        extra += text;
      }
      // What each text becomes, scrubbed alone as a whole comment.
      std::string expected = extra;
      std::string shown;
      Outcome expectedOutcome = Outcome::NoneRemoved;
      // The write runs from the first text changed to the end of the last.
      size_t writeFrom = SIZE_MAX, writeTo = 0;
      for (const auto& [at, length] : texts) {
        std::string alone = extra.substr(at, length);
        std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(alone.data()), alone.size());
        ScrubCarry carry;
        StrictCarries strict;
        const bool changed = strictly ? ScrubChunkStrictly(bytes, expectedOutcome, carry, strict)
                                      : ScrubChunk(bytes, expectedOutcome, carry);
        if (changed) {
          shown += alone;
          writeFrom = std::min(writeFrom, at);
          writeTo = std::max(writeTo, at + length);
        }
        expected.replace(at, length, alone);
      }
      Rig rig;
      rig.run.Switches.StrictCleaning = strictly;
      rig.run.Switches.CommentLogName = "C.LOG";
      rig.run.ArchivePath = "A.ZIP";
      rig.Open(Prefix + extra + Behind);
      rig.file.SeekTo(CommentAt + static_cast<uint32_t>(extra.size()));
      Outcome outcome = Outcome::NoneRemoved;
      ScrubTextsAndComment(rig.file, rig.log,
                           ShownExtraField{CommentAt, static_cast<uint16_t>(extra.size())}, 0,
                           outcome);
      EXPECT_EQ(rig.host.Data("A.ZIP"), Prefix + expected + Behind);
      EXPECT_EQ(outcome, expectedOutcome);
      EXPECT_EQ(rig.host.CountOf(Op::WriteAt), expected == extra ? 0u : 1u);
      if (writeFrom < writeTo) {
        const std::vector<Call> writes = rig.host.CallsOf(Op::WriteAt);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].position, CommentAt + writeFrom);
        EXPECT_EQ(writes[0].data, expected.substr(writeFrom, writeTo - writeFrom));
      }
      if (shown.empty()) {
        EXPECT_EQ(rig.host.files.count("C.LOG"), 0u);
      } else {
        EXPECT_EQ(rig.host.Data("C.LOG"), "Comment Found in A.ZIP:\r\n" + shown + "\r\n\r\n");
      }
    }
  }
}

// Comments whose bytes the read window holds go back together, in one write from the first
// change to the last, once the window moves on or the archive is closed; with a comment log
// each goes back before its entry is written.
TEST(ScrubCommentTest, CommentsInTheReadWindowGoBackTogether) {
  std::string archive = Prefix;
  std::vector<std::pair<uint32_t, uint16_t>> comments;
  std::string cleaned = Prefix;
  for (int k = 0; k < 40; ++k) {
    const std::string comment = "c" + std::to_string(k) + "\x1b[1m!";
    comments.push_back(
        {static_cast<uint32_t>(archive.size()), static_cast<uint16_t>(comment.size())});
    archive += comment + "between";
    cleaned += "c" + std::to_string(k) + "!" + Blanks(4) + "between";
  }
  for (bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "comment log on" : "no comment log");
    Rig rig;
    if (logged) rig.run.Switches.CommentLogName = "C.LOG";
    rig.Open(archive + Behind);
    Outcome outcome = Outcome::NoneRemoved;
    for (const auto& [at, length] : comments) {
      rig.file.SeekTo(at);
      ScrubComment(rig.file, rig.log, length, outcome);
    }
    EXPECT_EQ(rig.host.CountOf(Op::WriteAt), logged ? comments.size() : 0u);
    rig.file.CloseKeepingTime();
    EXPECT_EQ(rig.host.Data("A.ZIP"), cleaned + Behind);
    const std::vector<Call> writes = rig.host.CallsOf(Op::WriteAt);
    if (logged) {
      ASSERT_EQ(writes.size(), comments.size());
    } else {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].position, comments.front().first);
      const uint32_t end = comments.back().first + comments.back().second;
      EXPECT_EQ(writes[0].data,
                cleaned.substr(comments.front().first, end - comments.front().first));
    }
  }
}

}  // namespace
}  // namespace pelmorix::testing
