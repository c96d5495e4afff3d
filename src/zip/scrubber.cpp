#include "zip/scrubber.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "log/event_log.h"

namespace pelmorix {
namespace {

constexpr uint8_t Esc = 0x1B;
constexpr uint8_t OpenBracket = 0x5B;
constexpr uint8_t Nul = 0x00;
constexpr uint8_t Fill = 0x20;
constexpr uint8_t RemapTerminator = 'p';

// Exactly these end a sequence outside quotes; case matters.
constexpr std::string_view TerminatorSet = "ABCDHJKRfhmnpsu";

// Looked up once per byte of every sequence: a table, not a search of the set.
constexpr std::array<bool, 256> TerminatorTable = [] {
  std::array<bool, 256> table{};
  for (char c : TerminatorSet) table[static_cast<uint8_t>(c)] = true;
  return table;
}();

bool IsTerminator(uint8_t c) { return TerminatorTable[c]; }

bool IsQuote(uint8_t c) { return c == '\'' || c == '"'; }

// Raises the comment outcome by one removed sequence, ended by `terminator`: a keyboard
// reassignment outranks every other sequence.
void RaiseOutcomeBySequence(CommentOutcome& outcome, uint8_t terminator) {
  if (terminator == RemapTerminator) {
    outcome = CommentOutcome::RemapRemoved;
  } else if (outcome != CommentOutcome::RemapRemoved) {
    outcome = CommentOutcome::AnsiRemoved;
  }
}

// The end of the run of introducer controls that starts at `from`.
size_t RunEnd(std::span<const uint8_t> text, size_t from) {
  while (from < text.size() && IsIntroducerControl(text[from])) ++from;
  return from;
}

// Removes text[p] up to the first terminator met outside quotes from `scan` on, keeping the
// length; without one, blanks everything from p on. Gives true when a terminator ended it.
bool RemoveThroughTerminator(std::span<uint8_t> text, size_t p, size_t scan, bool& quoted,
                             CommentOutcome& outcome) {
  for (size_t t = scan; t < text.size(); ++t) {
    uint8_t c = text[t];
    if (!quoted && IsTerminator(c)) {
      size_t removed = t - p + 1;
      std::memmove(text.data() + p, text.data() + t + 1, text.size() - t - 1);
      std::fill(text.end() - static_cast<ptrdiff_t>(removed), text.end(), Fill);
      RaiseOutcomeBySequence(outcome, c);
      return true;
    }
    if (IsQuote(c)) quoted = !quoted;
  }
  std::fill(text.begin() + static_cast<ptrdiff_t>(p), text.end(), Fill);
  return false;
}

void Blank(std::span<uint8_t> text, size_t from, size_t to) {
  std::fill(text.begin() + static_cast<ptrdiff_t>(from), text.begin() + static_cast<ptrdiff_t>(to),
            Fill);
}

}  // namespace

bool IsIntroducerControl(uint8_t c) {
  return (c <= 0x1F && c != 0x18 && c != 0x1A && c != Esc) || c == 0x7F;
}

bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcome, ScrubCarry& carry) {
  const size_t n = chunk.size();
  if (n == 0) return false;
  bool changed = false;
  bool quoted = carry.Quoted;

  // A sequence begun in the chunk before goes on from this chunk's first byte.
  if (carry.Carried == ScrubCarry::State::AfterEsc) {
    size_t run = RunEnd(chunk, 0);
    if (run == n) return false;  // only controls: the introducer may still go on
    carry = {};
    if (chunk[run] == OpenBracket) {
      changed = true;
      quoted = false;
      if (!RemoveThroughTerminator(chunk, 0, run + 1, quoted, outcome)) {
        carry = {ScrubCarry::State::InSequence, quoted};
        return true;
      }
    }
  } else if (carry.Carried == ScrubCarry::State::InSequence) {
    changed = true;
    if (!RemoveThroughTerminator(chunk, 0, 0, quoted, outcome)) {
      carry = {ScrubCarry::State::InSequence, quoted};
      return true;
    }
    carry = {};
  }

  // Every sequence, leftmost first.
  size_t from = 0;
  for (;;) {
    size_t p = from;
    size_t bracket = 0;
    for (; p < n; ++p) {
      if (chunk[p] != Esc) continue;
      bracket = RunEnd(chunk, p + 1);
      if (bracket < n && chunk[bracket] == OpenBracket) break;
    }
    if (p == n) break;
    changed = true;
    quoted = false;
    if (!RemoveThroughTerminator(chunk, p, bracket + 1, quoted, outcome)) {
      // Blank from p on; what stands before p still gets the NUL rule below.
      carry = {ScrubCarry::State::InSequence, quoted};
      break;
    }
    // Nothing before p held an introducer; only an ESC and controls just before p can now
    // form one with what moved up behind them.
    from = p;
    while (from > 0 && IsIntroducerControl(chunk[from - 1])) --from;
    if (from > 0 && chunk[from - 1] == Esc) {
      --from;
    } else {
      from = p;
    }
  }

  // An unfinished introducer at the end would join whatever a reader prints next.
  size_t tail = n;
  while (tail > 0 && IsIntroducerControl(chunk[tail - 1])) --tail;
  if (tail > 0 && chunk[tail - 1] == Esc) {
    Blank(chunk, tail - 1, n);
    changed = true;
    carry.Carried = ScrubCarry::State::AfterEsc;
  }

  // An ESC whose run holds a NUL: a reader that stops at the NUL would show the ESC last.
  for (size_t i = 0; i < n; ++i) {
    if (chunk[i] != Esc) continue;
    size_t end = RunEnd(chunk, i + 1);
    if (std::find(chunk.begin() + static_cast<ptrdiff_t>(i + 1),
                  chunk.begin() + static_cast<ptrdiff_t>(end),
                  Nul) != chunk.begin() + static_cast<ptrdiff_t>(end)) {
      Blank(chunk, i, end);
      changed = true;
    }
    i = end - 1;
  }
  return changed;
}

bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcome) {
  ScrubCarry carry;
  return ScrubChunk(chunk, outcome, carry);
}

void ScrubComment(ArchiveFile& file, uint16_t length, CommentOutcome& outcome) {
  RunContext& run = file.Run();
  uint8_t buffer[ChunkSize];
  ScrubCarry carry;  // nothing carries from one comment to another
  uint32_t remaining = length;
  while (remaining > 0) {
    uint32_t requested = std::min(ChunkSize, remaining);
    remaining -= requested;
    uint32_t chunkStart = CurrentPosition(file);
    uint32_t n = ReadBlock(file, buffer, requested);
    std::span<uint8_t> chunk(buffer, n);
    if (ScrubChunk(chunk, outcome, carry)) {
      SeekTo(file, chunkStart);
      WriteBlock(file, buffer, n);
      if (!run.Switches.CommentLogName.empty()) {
        WriteLogEvent(run, LogEventKind::CommentFoundEvent, run.Switches.CommentLogName,
                      std::string_view(reinterpret_cast<const char*>(buffer), n));
      }
    }
  }
}

void ScrubTextsAndComment(ArchiveFile& file, std::span<const ShownText> texts,
                          uint16_t commentLength, CommentOutcome& outcome) {
  if (!texts.empty()) {
    uint32_t commentStart = CurrentPosition(file);
    for (const ShownText& text : texts) {
      SeekTo(file, text.Position);
      ScrubComment(file, text.Length, outcome);
    }
    SeekTo(file, commentStart);
  }
  ScrubComment(file, commentLength, outcome);
}

}  // namespace pelmorix
