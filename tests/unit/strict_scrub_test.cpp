// The strict pass (/X): what each kind of sequence, string and C1 control loses, what carries
// from one chunk to the next, text that survives, and the invariant over random text.
#include "zip/strict_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace pelmorix::testing {
namespace {

using namespace std::string_literals;
using Outcome = CommentOutcome;

// Builds the tail of an expected text. Scrubbing in place cannot shorten a span, so removed bytes
// show up as blanks at the end of their chunk: "x\x1b\\y" gives "xy" and Blanks(2).
std::string Blanks(size_t n) { return std::string(n, ' '); }

// The span views the string's own storage, so scrubbing through it changes the string itself. It
// must not be used after the string is resized or destroyed.
std::span<uint8_t> Bytes(std::string& s) {
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size());
}

// The text cleaned chunk by chunk at `sizes` (the rest in chunks of 255), one carry for all.
struct Cleaned {
  // The cleaned chunks joined in order. Each keeps its own trailing blanks, so blanks can stand in
  // the middle of this text.
  std::string text;
  Outcome removed = Outcome::NoneRemoved;
};
// Copies each chunk out, scrubs the copy in place and appends it, so `text` keeps its original
// bytes. Since the carry lives outside the loop, a sequence opened in one chunk can end in a later
// one. With `sizes` {255}, 307 bytes are cut into 255 and 52.
Cleaned StrictlyInChunks(std::string text, std::vector<size_t> sizes = {}) {
  Cleaned out;
  StrictCarry carry;
  size_t at = 0;
  size_t k = 0;
  while (at < text.size()) {
    size_t n = k < sizes.size() ? sizes[k] : 255;
    // The last chunk takes what is left, whether its size came from `sizes` or is the default.
    n = std::min(n, text.size() - at);
    ++k;
    std::string chunk = text.substr(at, n);
    // The outcomes are ordered, so the maximum keeps a remap found in an early chunk even when
    // later chunks lose nothing.
    out.removed = std::max(out.removed, StrictScrubChunk(Bytes(chunk), carry));
    out.text += chunk;
    at += n;
  }
  return out;
}

// These values are also valid UTF-8 continuation bytes, as in E2 95 90, so a match alone does not
// make a byte a control. Callers have to look at the bytes around it as well.
bool IsC1Byte(uint8_t c) { return c >= 0x80 && c <= 0x9F; }

// Which bytes of `text` belong to a complete, valid UTF-8 character of two or more bytes.
std::vector<bool> InValidCharacters(const std::string& text) {
  std::vector<bool> in(text.size(), false);
  // Plain char may be signed, in which case bytes from 0x80 up would be negative and fail the
  // range tests below.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = byte(i);
    size_t need = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // The lead byte gives the number of continuation bytes. C0, C1 and F5 to FF match no range and
    // leave `need` at 0, as do ASCII and stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    if (c >= 0xE0 && c <= 0xEF) need = 2;
    if (c >= 0xF0 && c <= 0xF4) need = 3;
    // Four leads narrow the range of their second byte: E0 and F0 exclude overlong forms, ED
    // excludes surrogates and F4 excludes values past U+10FFFF. So ED A0 80 is rejected although
    // A0 is a continuation byte.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
    // The length test comes before the reads and covers the whole character, so neither this line
    // nor the loop below reads past the end. A character cut off by the end of the text counts as
    // invalid.
    bool valid = need > 0 && i + need < text.size() && byte(i + 1) >= low && byte(i + 1) <= high;
    // The second byte has been checked against its narrowed range; the remaining ones take the
    // full continuation range. Two-byte characters skip this loop.
    for (size_t k = 2; valid && k <= need; ++k) valid = byte(i + k) >= 0x80 && byte(i + k) <= 0xBF;
    if (!valid) {
      // Moves on by one byte, not by the length the lead promised, because a valid character may
      // start right behind a broken one. In E2 C2 A9 the E2 is passed over and C2 A9 is still
      // marked.
      ++i;
      continue;
    }
    for (size_t k = 0; k <= need; ++k) in[i + k] = true;
    i += need + 1;
  }
  return in;
}

// The promise of /X over a whole cleaned text; empty when it holds, else what breaks it.
std::string InvariantBroken(const std::string& text) {
  // ESC, ENQ, BEL, SO, SI, FF and VT. None of them may survive anywhere, not even alone outside a
  // sequence.
  const std::string acting = "\x1b\x05\x07\x0e\x0f\x0c\x0b";
  // Worked out over the whole text, not chunk by chunk, so a character whose bytes lie in two
  // chunks still counts as valid.
  const std::vector<bool> inCharacter = InValidCharacters(text);
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    const std::string at = " at " + std::to_string(i);
    if (acting.find(static_cast<char>(c)) != std::string::npos) return "acting control" + at;
    // Of the other C0 controls NUL, BS, TAB, LF, CR, CAN and SUB may stay. The literal needs its
    // `s` suffix: it starts with a NUL, and a string built from a plain pointer would be empty.
    // DEL is not below 0x20 and passes.
    if (c < 0x20 && std::string("\x00\x08\x09\x0a\x0d\x18\x1a"s).find(static_cast<char>(c)) ==
                        std::string::npos) {
      return "C0 control" + at;
    }
    // C2 needs its own test because C2 80 to C2 9F are well-formed characters, which the raw C1
    // test further down would let through. A C2 at the very end is refused too, since whatever
    // follows the text could complete it to a control.
    if (c == 0xC2) {
      if (i + 1 == text.size()) return "C2 last";
      const uint8_t next = static_cast<uint8_t>(text[i + 1]);
      if (IsC1Byte(next)) return "UTF-8 C1" + at;
      if (next == 0) return "C2 before NUL" + at;
    }
    // A C1 value is accepted as part of a valid character, such as the 95 and 90 in E2 95 90, and
    // refused anywhere else.
    if (IsC1Byte(c) && !inCharacter[i]) return "raw C1" + at;
  }
  return "";
}

// One text scrubbed as a single chunk. `cleaned` has to be as long as `input`, with the surviving
// bytes first and a blank for each removed byte behind them.
struct Case {
  const char* name;
  std::string input;
  std::string cleaned;
  Outcome removed;
};

// Each case starts with a fresh carry, so an open string in one case cannot swallow the next. The
// end of the input is also the end of the chunk, which decides what happens to unfinished
// characters and sequences. The invariant is checked apart from the expected text, so a wrong
// expectation in a table does not go unnoticed.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tables are const and the scrub writes in place, so it works on a copy.
    std::string text = c.input;
    StrictCarry carry;
    EXPECT_EQ(StrictScrubChunk(Bytes(text), carry), c.removed);
    EXPECT_EQ(text, c.cleaned);
    EXPECT_EQ(InvariantBroken(text), "");
  }
}

// Short names that keep the tables readable; the order none, ansi, remap is what the maximum and
// comparison checks rely on.
const Outcome none = Outcome::NoneRemoved;
const Outcome ansi = Outcome::AnsiRemoved;
const Outcome remap = Outcome::RemapRemoved;

// Outcome remap is expected for a CSI whose final byte is p, for a DCS with | right after its
// parameters, and for a DCS with a single " before x, y or z. Near misses such as P""x or P!|x
// lose just as many bytes but report ansi.
TEST(StrictScrubTest, EachKindOfSequenceGoesWhole) {
  // Many literals are split after an escape because a hex escape takes every hex digit that
  // follows: "\x1bcb" would be one oversized escape, not ESC, c, b.
  RunCases({
      {"reset to initial state",
       "a\x1b"
       "cb",
       "ab" + Blanks(2), ansi},
      {"save cursor, keypad mode",
       "\x1b"
       "7x\x1b=",
       "x" + Blanks(4), ansi},
      {"a lone string terminator", "x\x1b\\y", "xy" + Blanks(2), ansi},
      {"index, next line, reverse index",
       "\x1b"
       "D\x1b"
       "E\x1b"
       "Mz",
       "z" + Blanks(6), ansi},
      {"character set designation", "\x1b(0qqq\x1b(B", "qqq" + Blanks(6), ansi},
      {"line attribute", "\x1b#8E", "E" + Blanks(3), ansi},
      {"8-bit controls turned on", "\x1b G\x1b 7.", "." + Blanks(6), ansi},
      {"device status report", "\x1b[6nok", "ok" + Blanks(4), ansi},
      {"title report", "\x1b[21t!", "!" + Blanks(5), ansi},
      {"DA with a private marker", "\x1b[>c.", "." + Blanks(4), ansi},
      {"a CSI ending in p is a remap", "\x1b[0;68;13p.", "." + Blanks(10), remap},
      {"soft reset ends in p too", "\x1b[!p", Blanks(4), remap},
      {"OSC 52 ended by BEL",
       "\x1b]52;c;ZWNobyBoaQ==\x07"
       "after",
       "after" + Blanks(20), ansi},
      {"OSC 8 link ended by ESC \\", "\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\",
       "link" + Blanks(23), ansi},
      {"OSC 50 font query", "\x1b]50;?\x07", Blanks(7), ansi},
      {"DECRQSS", "\x1bP$qm\x1b\\z", "z" + Blanks(7), ansi},
      {"DECUDK", "\x1bP1;1|17/6469720D\x1b\\ok", "ok" + Blanks(19), remap},
      {"DECUDK without parameters", "\x1bP|x\x1b\\", Blanks(6), remap},
      {"DECPFK", "\x1bP1\"x1/41\x1b\\", Blanks(11), remap},
      {"DECPAK", "\x1bP\"y1/41\x1b\\", Blanks(10), remap},
      {"DECCKD", "\x1bP\"z1/41\x1b\\", Blanks(10), remap},
      {"two intermediates are not a key definition", "\x1bP\"\"x\x1b\\", Blanks(7), ansi},
      {"an intermediate before | is not DECUDK", "\x1bP!|x\x1b\\", Blanks(7), ansi},
      {"DECDMAC is no key definition", "\x1bP1;0;0!z\x1b\\", Blanks(11), ansi},
      {"SyncTERM file store", "\x1b_SyncTERM:C;S;a.txt;aGk=\x1b\\x", "x" + Blanks(27), ansi},
      {"PM and SOS", "\x1b^pm\x1b\\\x1bXsos\x1b\\.", "." + Blanks(13), ansi},
  });
}

// The two-byte UTF-8 form opens a sequence and takes its body along: C2 9B 6n loses four bytes.
// The raw byte loses only itself, so 9B 6n leaves "6n" and one blank. For the same reason C2 90
// 1;1|x is a remap while 90 1;1|x reports only ansi.
TEST(StrictScrubTest, C1ControlsInEachForm) {
  RunCases({
      {"UTF-8 CSI",
       "\xc2\x9b"
       "6nok",
       "ok" + Blanks(4), ansi},
      {"UTF-8 CSI remap",
       "\xc2\x9b"
       "0;68p",
       Blanks(7), remap},
      {"UTF-8 OSC ended by UTF-8 ST",
       "\xc2\x9d"
       "0;t\xc2\x9cz",
       "z" + Blanks(7), ansi},
      {"UTF-8 DCS key definition",
       "\xc2\x90"
       "1;1|x\xc2\x9c",
       Blanks(9), remap},
      {"UTF-8 APC",
       "\xc2\x9f"
       "x\x07!",
       "!" + Blanks(4), ansi},
      {"UTF-8 DECID",
       "a\xc2\x9a"
       "b",
       "ab" + Blanks(2), ansi},
      {"UTF-8 NEL and IND", "\xc2\x85\xc2\x84x", "x" + Blanks(4), ansi},
      {"raw CSI leaves its body as text",
       "\x9b"
       "6n",
       "6n ", ansi},
      {"raw DCS is no key definition",
       "\x90"
       "1;1|x",
       "1;1|x ", ansi},
      {"raw DECID and cursor moves", "\x9a\x84\x85\x88\x8dZ", "Z" + Blanks(5), ansi},
      {"raw ST", "a\x9c", "a ", ansi},
      {"7-bit CSI from ESC [", "\x1b[1mX", "X" + Blanks(4), ansi},
  });
}

// CAN, SUB, CR and LF stay in plain text but go when they fall inside a sequence. CAN also ends
// the sequence: in ESC [ 1 CAN m Z four bytes go, and the m that would have been the final byte
// stays as text.
TEST(StrictScrubTest, PlainTextControlsAndTheEndsOfSequences) {
  RunCases({
      {"acting controls go",
       "a\x05\x07\x0e\x0f\x0c\x0b"
       "b",
       "ab" + Blanks(6), ansi},
      {"other parsed C0 controls go",
       "a\x01\x02\x11\x13\x1c\x1f\x19"
       "b",
       "ab" + Blanks(7), ansi},
      {"kept C0 controls", "a\tb\r\nc\bd\0e\x7f\x18\x1a"s, "a\tb\r\nc\bd\0e\x7f\x18\x1a"s, none},
      {"CAN inside a CSI ends it", "\x1b[1\x18mZ", "mZ" + Blanks(4), ansi},
      {"SUB inside a CSI ends it",
       "\xc2\x9b"
       "1\x1amZ",
       "mZ" + Blanks(4), ansi},
      {"CAN inside a string ends it", "\x1b]0;t\x18rest", "rest" + Blanks(6), ansi},
      {"SUB after ESC", "\x1b\x1ax", "x" + Blanks(2), ansi},
      {"CAN after ESC and intermediate", "\x1b(\x18x", "x" + Blanks(3), ansi},
      {"controls inside an escape are removed with it", "\x1b\r\n[1mA", "A" + Blanks(6), ansi},
      {"ESC inside a CSI starts anew",
       "\x1b[1\x1b"
       "cZ",
       "Z" + Blanks(5), ansi},
      {"a high byte ends a CSI and is looked at again", "\x1b[1\xc3\xa9", "\xc3\xa9" + Blanks(3),
       ansi},
      {"UTF-8 CSI inside a CSI",
       "\x1b[1\xc2\x9b"
       "2Jx",
       "x" + Blanks(7), ansi},
      {"ESC inside a string ends it; the next sequence goes as well", "\x1b]0;t\x1b[1mx",
       "x" + Blanks(9), ansi},
  });
}

// A string ends at ESC, BEL, CAN, SUB or a two-byte UTF-8 C1 control, not just at its proper
// terminator. The control that cuts it short is then handled on its own terms, so a DCS opened
// inside an OSC can raise the outcome to remap. Raw 9C and 9B, and C2 A9, do not end it.
TEST(StrictScrubTest, StringsEndAtTheirEarliestEnd) {
  RunCases({
      {"another UTF-8 C1 ends a string and goes too",
       "\x1bPab\xc2\x9b"
       "6nx",
       "x" + Blanks(8), ansi},
      {"a UTF-8 DCS inside OSC ends it and opens its own",
       "\x1b]0;\xc2\x90"
       "1|x\x1b\\y",
       "y" + Blanks(11), remap},
      {"a C2 inside a string is a string byte", "\x1b]0;\xc2\xa9\x07z", "z" + Blanks(7), ansi},
      {"raw C1 bytes are string bytes", "\x1b]0;\x9c\x9b\x07z", "z" + Blanks(7), ansi},
      {"an unterminated string takes the rest", "ok\x1b]0;title", "ok" + Blanks(9), ansi},
      {"an unterminated CSI takes the rest",
       "ok\xc2\x9b"
       "1;2",
       "ok" + Blanks(5), ansi},
  });
}

// Box drawing and emoji are full of bytes in the C1 range; F0 9F 98 80 has three. Removing such
// bytes without decoding the characters around them would ruin this text.
TEST(StrictScrubTest, Utf8TextSurvives) {
  RunCases({
      {"accents", "d\xc3\xa9j\xc3\xa0 \xc5\x9b", "d\xc3\xa9j\xc3\xa0 \xc5\x9b", none},
      {"box drawing", "\xe2\x95\x94\xe2\x95\x90\xe2\x94\xac\xe2\x95\x97",
       "\xe2\x95\x94\xe2\x95\x90\xe2\x94\xac\xe2\x95\x97", none},
      {"emoji", "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", none},
      {"CJK", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87", none},
      {"non-breaking space and copyright", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9", none},
      {"the highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", none},
      {"C2 before a letter stays", "\xc2x", "\xc2x", none},
      {"bytes that lead nothing stay", "\xa0\xc0\xc1\xf5\xff", "\xa0\xc0\xc1\xf5\xff", none},
  });
}

// When a later byte breaks a character, its C1 bytes go and the rest stays: F0 9F 98 x becomes F0
// x and two blanks. When the chunk ends inside a character that already holds a C1 byte, the lead
// goes too, so E2 95 at the end leaves nothing. E2 A0 at the end holds none and stays whole.
TEST(StrictScrubTest, InvalidUtf8LosesItsC1Bytes) {
  RunCases({
      {"a prefix broken by ASCII",
       "\xe2\x9b"
       "2J",
       "\xe2"
       "2J ",
       ansi},
      {"an emoji cut short", "\xf0\x9f\x98x", "\xf0x" + Blanks(2), ansi},
      {"a surrogate", "\xed\xa0\x80", "\xed\xa0 ", ansi},
      {"an overlong form", "\xe0\x80\x80", "\xe0" + Blanks(2), ansi},
      {"an overlong two-byte form",
       "\xc0\x9b"
       "1m",
       "\xc0"
       "1m ",
       ansi},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xf4" + Blanks(3), ansi},
      {"a lone continuation",
       "a\x95"
       "b",
       "ab ", ansi},
      {"C2 last", "ab\xc2", "ab ", ansi},
      {"C2 before NUL", "a\xc2\0b"s, "a\0b "s, ansi},
      {"a prefix at the end", "ok\xe2\x95", "ok" + Blanks(2), ansi},
      {"a prefix without C1 bytes at the end stays", "ok\xe2\xa0", "ok\xe2\xa0", none},
  });
}

// Removing a sequence makes its neighbours adjacent, which can form a new control or complete a
// character. In C2 BEL 9B 6n the BEL goes, C2 meets 9B, and the CSI they form takes 6n with it:
// five blanks.
TEST(StrictScrubTest, BytesAreJudgedAsTheyStandOnceRemovalsCloseUp) {
  RunCases({
      {"C2, an escape, then a C1 byte",
       "\xc2\x1b"
       "c\x85",
       Blanks(4), ansi},
      {"C2, a BEL, then a CSI byte",
       "\xc2\x07\x9b"
       "6n",
       Blanks(5), ansi},
      {"a character completed across an escape",
       "\xe2\x95\x1b"
       "7\x90",
       "\xe2\x95\x90" + Blanks(2), ansi},
      {"a prefix joined to a bad byte by a removal",
       "\xe2\x95\x07"
       "J",
       "\xe2J" + Blanks(2), ansi},
  });
  // The ANSI cleaning first: C2 ESC[m 85 is C2 85 to the strict pass.
  std::string text =
      "\xc2\x1b[m\x85"
      "ok";
  CommentOutcome outcome = Outcome::NoneRemoved;
  ScrubCarry carry;
  // Holds two separate strict states, `Cleaned` for the text after the ANSI cleaning and
  // `Original` for the bytes as they came.
  StrictCarries strict;
  // Of the seven bytes the ANSI cleaning takes ESC [ m and the strict pass then takes C2 85, which
  // leaves "ok" and five blanks. The result is true because bytes were changed.
  EXPECT_TRUE(ScrubChunkStrictly(Bytes(text), outcome, carry, strict));
  EXPECT_EQ(text, "ok" + Blanks(5));
  EXPECT_EQ(outcome, ansi);
}

// Across chunks of one comment: each case is cleaned in chunks of the sizes given.
TEST(StrictScrubTest, StateCarriesAcrossChunks) {
  // Like Case, but with cut points. `cleaned` is the joined output, so the blanks of the first
  // chunk stand before the text of the second.
  struct SplitCase {
    const char* name;
    std::string input;
    std::vector<size_t> sizes;
    std::string cleaned;
    Outcome removed;
  };
  // With a first chunk of 255 bytes, 254 letters leave room for one byte before the edge and 253
  // leave room for two.
  const std::string x254(254, 'x');
  const std::string x253(253, 'x');
  // A finished chunk is not revisited, so the scrub must decide at the edge what may stay. C2 goes
  // there even when a harmless letter follows. E2 alone stays and can still be completed by 95 90,
  // but E2 95 is blanked and the 90 that follows goes as a raw byte. Blanks written behind a kept
  // E2 separate it from the next chunk, so a 95 arriving there is raw as well.
  const std::vector<SplitCase> cases = {
      {"ESC at the edge",
       x254 + "\x1b"
              "cok",
       {255},
       x254 + " " + "ok" + Blanks(1),
       ansi},
      {"CSI across the edge",
       x254 + "\x1b["
              "6nok",
       {255},
       x254 + " " + "ok" + Blanks(3),
       ansi},
      {"UTF-8 CSI split between C2 and 9B",
       x254 + "\xc2\x9b"
              "6nok",
       {255},
       x254 + " " + "ok" + Blanks(3),
       ansi},
      {"C2 at the edge before a letter",
       x254 + "\xc2"
              "ab",
       {255},
       x254 + " ab",
       ansi},
      {"a DCS header across the edge",
       x253 + "\x1bP1;1|x\x1b\\z",
       {255},
       x253 + Blanks(2) + "z" + Blanks(7),
       remap},
      {"OSC through a whole chunk",
       "a\x1b]0;" + std::string(300, 't') +
           "\x07"
           "b",
       {255},
       "a" + Blanks(254) + "b" + Blanks(51),
       ansi},
      {"an open character that the next chunk completes",
       x254 + "\xe2\x95\x90",
       {255},
       x254 + "\xe2\x95\x90",
       none},
      {"an open character holding a C1 byte is blanked at the edge",
       x253 + "\xe2\x95\x90ok",
       {255},
       x253 + Blanks(2) + "ok ",
       ansi},
      {"an emoji split after its lead",
       x254 + "\xf0\x9f\x98\x80",
       {255},
       x254 + "\xf0\x9f\x98\x80",
       none},
      {"an open character followed by blanks is broken",
       "\x1b"
       "c" +
           x253.substr(1) + "\xe2\x95",
       {255, 255},
       x253.substr(1) + "\xe2" + Blanks(3),
       ansi},
      {"an unterminated string blanks every later chunk",
       "x\x1b]0;" + std::string(600, 'y'),
       {255},
       "x" + Blanks(604),
       ansi},
      {"STRING C2 split from its ST",
       "\x1b]0;" + std::string(250, 't') + "\xc2\x9cok",
       {255},
       Blanks(255) + "ok" + Blanks(1),
       ansi},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Cleaned out = StrictlyInChunks(c.input, c.sizes);
    EXPECT_EQ(out.text, c.cleaned);
    EXPECT_EQ(out.removed, c.removed);
    // Checked over the joined text, since a control could be formed by the last byte of one chunk
    // and the first of the next.
    EXPECT_EQ(InvariantBroken(out.text), "");
  }
}

TEST(StrictScrubTest, NothingCarriesFromOneCommentToTheNext) {
  StrictCarry carry;
  std::string first = "a\x1b]0;";
  StrictScrubChunk(Bytes(first), carry);
  // Shows that the unterminated OSC really left state behind; without this the rest of the test
  // would pass for a carry that never records anything.
  EXPECT_NE(carry, StrictCarry{});
  StrictCarry next;  // a new comment
  std::string second = "title";
  // With the old carry "title" would be string content and be blanked; a fresh carry keeps it.
  EXPECT_EQ(StrictScrubChunk(Bytes(second), next), none);
  EXPECT_EQ(second, "title");
}

// The original bytes are rated too: ESC[21t with no terminator of the ANSI cleaning is blanked
// by it without raising the outcome.
TEST(StrictScrubTest, OutcomeIsTheHighestOfBothPassesAndTheOriginal) {
  // The same input with the outcome expected from the ANSI cleaning alone and from both passes
  // together. The DCS key definition is the row where they differ: the first reports none, the
  // second remap.
  struct LevelCase {
    std::string input;
    Outcome plain;
    Outcome strict;
  };
  const std::vector<LevelCase> cases = {
      {"\x1b[21t", ansi, ansi},  // no ANSI terminator: removed to the end, a change
      {"\x1b[0;68;\"dir\"p", remap, remap},
      {"\x1bP1;1|x\x1b\\", none, remap},
      {"plain", none, none},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.input);
    // Each route gets its own copy and its own carry, because both scrub in place and update their
    // state.
    std::string plain = c.input;
    std::string strict = c.input;
    CommentOutcome plainOutcome = none;
    CommentOutcome strictOutcome = none;
    ScrubCarry carry;
    ScrubChunk(Bytes(plain), plainOutcome, carry);
    ScrubCarry carry2;
    StrictCarries strictCarries;
    ScrubChunkStrictly(Bytes(strict), strictOutcome, carry2, strictCarries);
    EXPECT_EQ(plainOutcome, c.plain);
    EXPECT_EQ(strictOutcome, c.strict);
    EXPECT_EQ(InvariantBroken(strict), "");
  }
}

// Random text from the grammar's alphabet, cut into random chunks: every cleaned text holds
// the invariant, every chunk keeps its length and only loses bytes, and /X never reports less
// than the ANSI cleaning alone.
TEST(StrictScrubTest, InvariantHoldsOverRandomChunks) {
  // Repeated characters are drawn more often: ESC, C2 and the brackets turn up enough to form
  // sequences. The `s` suffix keeps the part behind the embedded NUL.
  const std::string alphabet =
      "\x1b\x1b\x1b[[]]P\\X^_|\"xyzpm;01 \x05\x07\x0e\x0f\x0b\x0c\x01\x18\x1a\r\n\t\0\x7f"
      "\xc2\xc2\xc2\x9b\x9c\x9d\x90\x85\x9a\x80\x9f\xa0\xbf\xe2\x95\xe0\xed\xf0\xf4\xc3\xa9\xff"s;
  // The fixed seed gives the same texts on each run, so a failing round number can be reproduced.
  std::mt19937 random(31);
  for (int round = 0; round < 3000; ++round) {
    const size_t length = random() % 700;
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    std::vector<size_t> sizes;
    for (size_t left = length; left > 0;) {
      // About a quarter of the cuts are full 255-byte chunks and the rest 1 to 40 bytes, which
      // puts many edges inside sequences and characters. The last cut is trimmed so that the sizes
      // add up to the length.
      const size_t n = std::min<size_t>(left, random() % 4 == 0 ? 255 : 1 + random() % 40);
      sizes.push_back(n);
      left -= n;
    }
    SCOPED_TRACE(round);
    // Through the strict pass alone, and through both passes as the comment scrubber runs them.
    const Cleaned strictOnly = StrictlyInChunks(text, sizes);
    ASSERT_EQ(InvariantBroken(strictOnly.text), "");
    std::string both;
    CommentOutcome plainOutcome = none;
    CommentOutcome outcome = none;
    ScrubCarry plainCarry;
    ScrubCarry carry;
    StrictCarries strict;
    size_t at = 0;
    for (size_t n : sizes) {
      std::string chunk = text.substr(at, n);
      std::string plain = chunk;
      ScrubChunk(Bytes(plain), plainOutcome, plainCarry);
      ScrubChunkStrictly(Bytes(chunk), outcome, carry, strict);
      ASSERT_EQ(chunk.size(), n);
      both += chunk;
      at += n;
    }
    ASSERT_EQ(InvariantBroken(both), "");
    ASSERT_GE(outcome, plainOutcome);
    // A remap that the strict pass finds in the untouched text must be reported even if the ANSI
    // cleaning destroyed it first.
    ASSERT_GE(outcome, strictOnly.removed == remap ? remap : none);
    // The strict pass alone keeps the chunk's bytes in their order, blanks after them.
    at = 0;
    // Chunks keep their length, so the same offset and size cut matching pieces from the input and
    // the output.
    for (size_t n : sizes) {
      const std::string original = text.substr(at, n);
      const std::string chunk = strictOnly.text.substr(at, n);
      // For a chunk of nothing but blanks the search returns npos, and adding 1 wraps it to 0, so
      // the loop below does not run.
      size_t end = chunk.find_last_not_of(' ') + 1;
      size_t from = 0;
      for (size_t i = 0; i < end; ++i) {
        // Taking the earliest match for each byte is enough to prove that the output is a
        // subsequence of the input. The search resumes behind the match, so one original byte
        // cannot account for two output bytes.
        from = original.find(chunk[i], from);
        ASSERT_NE(from, std::string::npos) << "byte " << i << " of a chunk at " << at;
        ++from;
      }
      at += n;
    }
  }
}

// The shortcuts (plain text eight bytes at a time, a whole control sequence or a run of
// intermediates in one step, the original's rating taken from the cleaning's pass where the
// ANSI cleaning left a chunk as it came) against every byte in a step of its own and the
// original always rated: the same bytes, outcome and carried state, chunk after chunk.
TEST(StrictScrubTest, ShortcutsGiveWhatByteByByteGives) {
  // Pieces rather than bytes, so that runs long enough for the shortcuts come often.
  const std::vector<std::string> pieces = {"\x1b[1m",
                                           "\x1b[0;68;\"dir\"p",
                                           "\x1b[",
                                           "\x1b",
                                           "\x1b ",
                                           "\x1b(0",
                                           "\x1bP1;1|",
                                           "\x1b]0;",
                                           "\x1b\\",
                                           "        ",
                                           "  ",
                                           "plain text",
                                           "!\"#$%&'()*+,-./",
                                           "0;1",
                                           "m",
                                           "p",
                                           "|",
                                           "x",
                                           "\x07",
                                           "\x18",
                                           "\x1a",
                                           "\x05",
                                           "\x0e",
                                           "\r\n",
                                           "\t",
                                           "\0"s,
                                           "\x7f",
                                           "\x01",
                                           "\xc2",
                                           "\xc2\x9b",
                                           "\xc2\x9c",
                                           "\x9b",
                                           "\x9c",
                                           "\x90",
                                           "\x85",
                                           "\xe2\x95\x90",
                                           "\xe2\x95",
                                           "\xf0\x9f\x98\x80",
                                           "\xc3\xa9",
                                           "\xed\x9f",
                                           "\xa0",
                                           "\xff"};
  // Seeded separately from the other random test and just as repeatable.
  std::mt19937 random(131);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t count = random() % 120;
    for (size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    SCOPED_TRACE(round);
    std::string fast = text;
    std::string stepwise = text;
    std::string both = text;
    std::string reference = text;
    StrictCarry fastCarry;
    StrictCarry stepCarry;
    ScrubCarry bothScrub;
    ScrubCarry refScrub;
    StrictCarries bothStrict;
    StrictCarries refStrict;
    CommentOutcome bothOutcome = none;
    CommentOutcome refOutcome = none;
    for (size_t at = 0; at < text.size();) {
      // Half the chunks are as long as 255 bytes allow, giving the shortcuts long runs; the others
      // are cut at random lengths so that runs also break off at edges.
      const size_t n = std::min<size_t>(text.size() - at, random() % 2 ? 255 : 1 + random() % 255);
      // A view of the same window in whichever string is passed, so each variant is scrubbed in
      // place and its result can be compared at the same offsets.
      auto piece = [&](std::string& s) { return Bytes(s).subspan(at, n); };
      ASSERT_EQ(StrictScrubChunk(piece(fast), fastCarry),
                StrictScrubChunkByteByByte(piece(stepwise), stepCarry));
      // Comparing the state after each chunk catches a difference where it arises, even if the
      // bytes written so far still agree.
      ASSERT_EQ(fastCarry, stepCarry) << "at " << at;
      ASSERT_EQ(fast.substr(at, n), stepwise.substr(at, n));
      // Both passes with the original rated, as the comment scrubber runs them, step by step.
      std::string original = reference.substr(at, n);
      // The reference must rate the original from a copy taken before the next step, because
      // ScrubChunk overwrites `reference`. This rating has a carry of its own, since the original
      // and the cleaned text can be in different states at the same edge.
      refOutcome =
          std::max(refOutcome, StrictScrubChunkByteByByte(Bytes(original), refStrict.Original));
      const bool refChanged = ScrubChunk(piece(reference), refOutcome, refScrub);
      const CommentOutcome removed =
          StrictScrubChunkByteByByte(piece(reference), refStrict.Cleaned);
      // The strict pass over the cleaned bytes can only raise the outcome, which already includes
      // the original's rating and what the ANSI cleaning reported.
      refOutcome = std::max(refOutcome, removed);
      // True is expected when either cleaning changed the chunk. The rating of the original does
      // not count here, as it only ran on a copy.
      ASSERT_EQ(ScrubChunkStrictly(piece(both), bothOutcome, bothScrub, bothStrict),
                refChanged || removed != none);
      ASSERT_EQ(bothOutcome, refOutcome);
      // Both carries have to match the reference. If a shortcut skipped rating the original and
      // left its state behind, a later chunk would be judged wrongly.
      ASSERT_EQ(bothStrict.Cleaned, refStrict.Cleaned);
      ASSERT_EQ(bothStrict.Original, refStrict.Original);
      ASSERT_EQ(both.substr(at, n), reference.substr(at, n));
      at += n;
    }
  }
}

// Names are held to a stricter rule than comments: CR, NUL and DEL make a name bad although the
// strict pass keeps them in text. For high bytes the rule is close to the strict pass: valid
// characters and C2 before a letter are accepted, while a C1 byte outside a valid character, as in
// a cut-off E2 95, is not.
TEST(StrictScrubTest, NamesWithControls) {
  struct NameCase {
    std::string name;
    bool bad;
  };
  const std::vector<NameCase> cases = {
      {"README.TXT", false},
      {"d\xc3\xa9j\xc3\xa0.txt", false},
      {"\xe2\x95\x90\xf0\x9f\x98\x80\xe4\xb8\xad", false},
      {"\xc5\x9b.txt", false},
      {"\xa0\xff\xc2x", false},
      {"", false},
      {"a\x1b[2J", true},
      {"a\rb", true},
      {"a\x7f", true},
      {"a\0b"s, true},
      {"\x01", true},
      {"a\xc2\x9b"
       "2J",
       true},
      {"a\x9b"
       "2J",
       true},
      {"\xe2\x9b"
       "2J",
       true},
      {"\xe2\x95", true},
      {"\x85", true},
      {"\xed\xa0\x80", true},
      {"\xc2\x85", true},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The span takes its length from the string, so a NUL inside a name is examined and does not
    // end it.
    EXPECT_EQ(NameHasControls(std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(c.name.data()), c.name.size())),
              c.bad);
  }
}

}  // namespace
}  // namespace pelmorix::testing
