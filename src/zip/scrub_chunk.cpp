#include "zip/scrub_chunk.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pelmorix {
namespace {

constexpr uint8_t Esc = 0x1B;
constexpr uint8_t OpenBracket = 0x5B;
constexpr uint8_t Nul = 0x00;
constexpr uint8_t Fill = 0x20;
constexpr uint8_t RemapTerminator = 'p';

// Exactly these end a sequence outside quotes; case matters.
constexpr std::string_view TerminatorSet = "ABCDHJKRfhmnpsu";

// What a byte is to a sequence outside quotes: looked up once per byte of every sequence, a
// table in place of a search of the set and two comparisons.
enum class SequenceByte : uint8_t { Other, Terminator, Quote };
constexpr std::array<SequenceByte, 256> SequenceByteTable = [] {
  std::array<SequenceByte, 256> table{};
  for (char c : TerminatorSet) table[static_cast<uint8_t>(c)] = SequenceByte::Terminator;
  table['\''] = SequenceByte::Quote;
  table['"'] = SequenceByte::Quote;
  return table;
}();

// The end of the run of introducer controls that starts at `from`.
size_t RunEnd(std::span<const uint8_t> text, size_t from) {
  while (from < text.size() && IsIntroducerControl(text[from])) ++from;
  return from;
}

// Where the first terminator outside quotes stands from `from` on, text.size() where none
// does. A console driver ends a quoted string only at the quote that opened it, so `quote`
// holds that quote (0 outside quotes); it goes on from the byte before `from` and is left as
// it stands there.
[[gnu::always_inline]] inline size_t TerminatorFrom(std::span<const uint8_t> text, size_t from,
                                                    uint8_t& quote) {
  for (size_t t = from; t < text.size(); ++t) {
    const uint8_t c = text[t];
    if (quote == 0) {
      const SequenceByte kind = SequenceByteTable[c];
      if (kind == SequenceByte::Terminator) return t;
      if (kind == SequenceByte::Quote) quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return text.size();
}

// Where the first ESC from `from` on stands, text.size() where none does. Sequences mostly
// follow one another: the byte at `from` is looked at before the rest is searched.
[[gnu::always_inline]] inline size_t NextEsc(std::span<const uint8_t> text, size_t from) {
  if (from >= text.size() || text[from] == Esc) return std::min(from, text.size());
  const void* found = std::memchr(text.data() + from, Esc, text.size() - from);
  return found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - text.data())
               : text.size();
}

// Where an ESC stands among the first `kept` bytes that only introducer controls follow up to
// `kept`, so that a [ put at `kept` would begin a sequence there; NoEsc where none does.
constexpr size_t NoEsc = SIZE_MAX;
size_t OpenIntroducer(std::span<const uint8_t> text, size_t kept) {
  while (kept > 0 && IsIntroducerControl(text[kept - 1])) --kept;
  return kept > 0 && text[kept - 1] == Esc ? kept - 1 : NoEsc;
}

void Blank(std::span<uint8_t> text, size_t from, size_t to) {
  std::fill(text.begin() + static_cast<ptrdiff_t>(from), text.begin() + static_cast<ptrdiff_t>(to),
            Fill);
}

}  // namespace

bool IsIntroducerControl(uint8_t c) {
  return (c <= 0x1F && c != 0x18 && c != 0x1A && c != Esc) || c == 0x7F;
}

bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcomeOut, ScrubCarry& carry) {
  const size_t n = chunk.size();
  if (n == 0) return false;
  // Raised here and handed back once: a sequence every few bytes would otherwise wait on the
  // store of the one before.
  CommentOutcome outcome = outcomeOut;
  bool changed = false;
  uint8_t quote = carry.Quote;
  // The chunk is rewritten in one pass: the bytes kept move up to `kept` as `read` goes on,
  // and blanks fill in behind them, one for every byte removed.
  size_t read = 0;
  size_t kept = 0;
  // A sequence removed ended in the remap terminator: a keyboard reassignment outranks every
  // other sequence, each of which raises the outcome to AnsiRemoved as the change does.
  bool remap = false;

  // A sequence begun in the chunk before goes on from this chunk's first byte.
  if (carry.Carried == ScrubCarry::State::AfterEsc) {
    size_t run = RunEnd(chunk, 0);
    if (run == n) return false;  // only controls: the introducer may still go on
    carry = {};
    if (chunk[run] == OpenBracket) {
      changed = true;
      quote = 0;
      read = TerminatorFrom(chunk, run + 1, quote);
    }
  } else if (carry.Carried == ScrubCarry::State::InSequence) {
    changed = true;
    read = TerminatorFrom(chunk, 0, quote);
  }
  if (changed) {
    if (read == n) {
      Blank(chunk, 0, n);
      carry = {ScrubCarry::State::InSequence, quote};
      RaiseOutcomeByChange(outcome);
      outcomeOut = outcome;
      return true;
    }
    remap = chunk[read] == RemapTerminator;
    ++read;
    carry = {};
  }

  // Every sequence, leftmost first. A sequence's removal brings the bytes behind it up to an
  // ESC and controls in front of it, which can begin a sequence with them.
  size_t esc = NoEsc;  // an ESC among the bytes kept that only introducer controls follow
  while (read < n) {
    if (esc == NoEsc) {
      // Up to the next ESC nothing can begin a sequence.
      const size_t next = NextEsc(chunk, read);
      if (kept != read && next != read) {
        std::memmove(chunk.data() + kept, chunk.data() + read, next - read);
      }
      kept += next - read;
      read = next;
      if (read == n) break;
      esc = kept;
      chunk[kept++] = chunk[read++];
      // Mostly the [ follows the ESC straight away, and the sequence begins here.
      if (read == n || chunk[read] != OpenBracket) continue;
    } else {
      const uint8_t c = chunk[read];
      if (c != OpenBracket) {
        chunk[kept++] = c;
        ++read;
        if (c == Esc) {
          esc = kept - 1;
        } else if (!IsIntroducerControl(c)) {
          esc = NoEsc;
        }
        continue;
      }
    }
    // The [ at `read` begins a sequence with the ESC at `esc`: it goes, up to its terminator.
    changed = true;
    quote = 0;
    kept = esc;
    read = TerminatorFrom(chunk, read + 1, quote);
    if (read == n) {
      // No terminator: blank from the ESC on; what stands before it still gets the NUL rule.
      carry = {ScrubCarry::State::InSequence, quote};
      break;
    }
    remap |= chunk[read] == RemapTerminator;
    ++read;
    esc = OpenIntroducer(chunk, kept);
  }
  if (remap) outcome = CommentOutcome::RemapRemoved;
  Blank(chunk, kept, n);

  // An unfinished introducer at the end would join whatever a reader prints next.
  size_t tail = n;
  while (tail > 0 && IsIntroducerControl(chunk[tail - 1])) --tail;
  if (tail > 0 && chunk[tail - 1] == Esc) {
    Blank(chunk, tail - 1, n);
    changed = true;
    carry.Carried = ScrubCarry::State::AfterEsc;
  }

  // An ESC whose run holds a NUL: a reader that stops at the NUL would show the ESC last.
  for (size_t i = NextEsc(chunk, 0); i < n; i = NextEsc(chunk, i + 1)) {
    size_t end = RunEnd(chunk, i + 1);
    if (std::find(chunk.begin() + static_cast<ptrdiff_t>(i + 1),
                  chunk.begin() + static_cast<ptrdiff_t>(end),
                  Nul) != chunk.begin() + static_cast<ptrdiff_t>(end)) {
      Blank(chunk, i, end);
      changed = true;
    }
    i = end - 1;
  }
  if (changed) RaiseOutcomeByChange(outcome);
  outcomeOut = outcome;
  return changed;
}

bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcome) {
  ScrubCarry carry;
  return ScrubChunk(chunk, outcome, carry);
}

}  // namespace pelmorix
