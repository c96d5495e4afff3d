#include "zip/scrubber.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/event_log.h"
#include "zip/records.h"
#include "zip/strict_scrub.h"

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

// Every byte a chunk loses is reported: a chunk changed without a terminator met (a sequence
// cut off, an unfinished introducer or an ESC before a NUL blanked) says at least that
// sequences were removed.
void RaiseOutcomeByChange(CommentOutcome& outcome) {
  if (outcome == CommentOutcome::NoneRemoved) outcome = CommentOutcome::AnsiRemoved;
}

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

// Where the first terminator outside quotes stands from `from` on, text.size() where none
// does. A console driver ends a quoted string only at the quote that opened it, so `quote`
// holds that quote (0 outside quotes); it goes on from the byte before `from` and is left as
// it stands there.
size_t TerminatorFrom(std::span<const uint8_t> text, size_t from, uint8_t& quote) {
  for (size_t t = from; t < text.size(); ++t) {
    const uint8_t c = text[t];
    if (quote == 0) {
      if (IsTerminator(c)) return t;
      if (IsQuote(c)) quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return text.size();
}

// Where the first ESC from `from` on stands, text.size() where none does. Sequences mostly
// follow one another: the byte at `from` is looked at before the rest is searched.
size_t NextEsc(std::span<const uint8_t> text, size_t from) {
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

bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcome, ScrubCarry& carry) {
  const size_t n = chunk.size();
  if (n == 0) return false;
  bool changed = false;
  uint8_t quote = carry.Quote;
  // The chunk is rewritten in one pass: the bytes kept move up to `kept` as `read` goes on,
  // and blanks fill in behind them, one for every byte removed.
  size_t read = 0;
  size_t kept = 0;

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
      return true;
    }
    RaiseOutcomeBySequence(outcome, chunk[read]);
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
      if (kept != read) std::memmove(chunk.data() + kept, chunk.data() + read, next - read);
      kept += next - read;
      read = next;
      if (read == n) break;
      esc = kept;
      chunk[kept++] = chunk[read++];
      continue;
    }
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
    changed = true;
    quote = 0;
    kept = esc;
    read = TerminatorFrom(chunk, read + 1, quote);
    if (read == n) {
      // No terminator: blank from the ESC on; what stands before it still gets the NUL rule.
      carry = {ScrubCarry::State::InSequence, quote};
      break;
    }
    RaiseOutcomeBySequence(outcome, chunk[read]);
    ++read;
    esc = OpenIntroducer(chunk, kept);
  }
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
  return changed;
}

bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcome) {
  ScrubCarry carry;
  return ScrubChunk(chunk, outcome, carry);
}

namespace {

// The bytes of one central header's shown texts and file comment (or of the archive comment)
// read whole: the extra field and the comment are at most LongestComment bytes each.
constexpr size_t PieceMost = 2 * size_t{LongestComment} + 2;

struct Piece {
  std::array<uint8_t, PieceMost> Bytes;
  uint64_t Start = 0;  // where Bytes[0] stands in the archive
  size_t Length = 0;   // how many of them the archive holds
  size_t ChangedFrom = SIZE_MAX, ChangedTo = 0;
};

// Scrubs the text at `from` (in the piece) of `length` bytes chunk by chunk as a comment of
// its own, noting the bytes changed; calls `changedChunk` with every chunk that changed.
template <typename Changed>
void ScrubText(Piece& piece, size_t from, size_t length, bool strictly, CommentOutcome& outcome,
               Changed changedChunk) {
  ScrubCarry carry;  // nothing carries from one text to another
  StrictCarries strict;
  const size_t end = std::min(from + length, piece.Length);
  if (from >= end) return;
  // A text without ESC stays as it is; a text of ESC alone is an unfinished introducer.
  // Extra fields may hold thousands of short texts: these are told at a glance. The strict
  // pass removes more than what follows an ESC, so it looks at every text.
  const uint8_t* text = piece.Bytes.data() + from;
  if (!strictly) {
    if (end - from == 1) {
      if (*text != Esc) return;
      piece.Bytes[from] = Fill;
      RaiseOutcomeByChange(outcome);
      piece.ChangedFrom = std::min(piece.ChangedFrom, from);
      piece.ChangedTo = std::max(piece.ChangedTo, end);
      changedChunk(std::span<uint8_t>(piece.Bytes.data() + from, 1));
      return;
    }
    if (std::memchr(text, Esc, end - from) == nullptr) return;
  }
  for (size_t at = from; at < end; at += ChunkSize) {
    std::span<uint8_t> chunk(piece.Bytes.data() + at, std::min<size_t>(ChunkSize, end - at));
    const bool changed = strictly ? ScrubChunkStrictly(chunk, outcome, carry, strict)
                                  : ScrubChunk(chunk, outcome, carry);
    if (changed) {
      piece.ChangedFrom = std::min(piece.ChangedFrom, at);
      piece.ChangedTo = std::max(piece.ChangedTo, at + chunk.size());
      changedChunk(chunk);
    }
  }
}

// True unless the piece's bytes from the first of `texts` to the end of the last (texts in
// file order) hold no ESC: then no text does, and outside strict cleaning none can change.
bool TextsMayHoldEsc(const Piece& piece, std::span<const ShownText> texts) {
  const uint64_t first = std::max(texts.front().Position, piece.Start);
  const uint64_t last = texts.back().Position + texts.back().Length;
  if (last <= first || first - piece.Start >= piece.Length) return false;
  const size_t from = static_cast<size_t>(first - piece.Start);
  const size_t to = std::min(piece.Length, static_cast<size_t>(last - piece.Start));
  return std::memchr(piece.Bytes.data() + from, Esc, to - from) != nullptr;
}

// Scrubs each of `texts` in the piece as a comment of its own, appending its changed chunks
// to `shown` when `logging`. Extra fields may hold thousands of one-byte texts: these are
// told in the loop itself, as ScrubText tells them (ESC alone is an unfinished introducer,
// blanked; any other byte stays), and the piece's changed range is kept in registers.
void ScrubShownTexts(Piece& piece, std::span<const ShownText> texts, bool strictly, bool logging,
                     CommentOutcome& outcome, std::string& shown) {
  size_t changedFrom = piece.ChangedFrom, changedTo = piece.ChangedTo;
  bool oneByteChanged = false;
  // Copies: a store through `bytes` could otherwise be taken to change them.
  uint8_t* const bytes = piece.Bytes.data();
  const uint64_t start = piece.Start;
  const size_t held = piece.Length;
  for (const ShownText& text : texts) {
    if (text.Position < start) continue;
    const uint64_t at = text.Position - start;
    if (text.Length == 1 && !strictly) {
      if (at >= held || bytes[at] != Esc) continue;
      bytes[at] = Fill;
      oneByteChanged = true;
      changedFrom = std::min(changedFrom, static_cast<size_t>(at));
      changedTo = std::max(changedTo, static_cast<size_t>(at) + 1);
      if (logging) shown.push_back(static_cast<char>(Fill));
      continue;
    }
    piece.ChangedFrom = changedFrom;
    piece.ChangedTo = changedTo;
    ScrubText(piece, static_cast<size_t>(at), text.Length, strictly, outcome,
              [&](std::span<const uint8_t> chunk) {
                if (logging)
                  shown.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
              });
    changedFrom = piece.ChangedFrom;
    changedTo = piece.ChangedTo;
  }
  piece.ChangedFrom = changedFrom;
  piece.ChangedTo = changedTo;
  if (oneByteChanged) RaiseOutcomeByChange(outcome);
}

void LogPiece(RunContext& run, std::string_view text) {
  if (!run.Switches.CommentLogName.empty()) {
    WriteLogEvent(run, LogEventKind::CommentFoundEvent, run.Switches.CommentLogName, text);
  }
}

}  // namespace

void ScrubComment(ArchiveFile& file, uint16_t length, CommentOutcome& outcome) {
  ScrubTextsAndComment(file, {}, length, outcome);
}

void ScrubTextsAndComment(ArchiveFile& file, std::span<const ShownText> texts,
                          uint16_t commentLength, CommentOutcome& outcome) {
  RunContext& run = file.Run();
  static Piece piece;
  const uint64_t commentStart = CurrentPosition(file);
  const bool strictly = run.Switches.StrictCleaning;
  // The texts lie in the extra field, in file order, in front of the comment.
  piece.Start = texts.empty() ? commentStart : std::min(texts.front().Position, commentStart);
  const size_t want =
      std::min<size_t>(PieceMost, size_t{commentStart - piece.Start} + commentLength);
  SeekTo(file, piece.Start);
  piece.Length = 0;
  while (piece.Length < want) {
    const uint32_t got = ReadBlock(file, piece.Bytes.data() + piece.Length,
                                   static_cast<uint32_t>(want - piece.Length));
    if (got == 0) break;
    piece.Length += got;
  }
  piece.ChangedFrom = SIZE_MAX;
  piece.ChangedTo = 0;

  // The shown texts of one header are one entry of the comment log; the comment's changed
  // chunks an entry each.
  std::string shown;
  if (!texts.empty() && (strictly || TextsMayHoldEsc(piece, texts))) {
    ScrubShownTexts(piece, texts, strictly, !run.Switches.CommentLogName.empty(), outcome, shown);
  }
  std::vector<std::pair<size_t, size_t>> chunks;  // changed chunks of the comment
  ScrubText(piece, commentStart - piece.Start, commentLength, strictly, outcome,
            [&](std::span<const uint8_t> chunk) {
              chunks.emplace_back(static_cast<size_t>(chunk.data() - piece.Bytes.data()),
                                  chunk.size());
            });

  // Everything changed goes back as one piece, so that a stop leaves the header's texts
  // and comment either as they were or cleaned; pieces in the read window go back together,
  // except that a piece reaches the disk before the comment log tells of it.
  if (piece.ChangedFrom < piece.ChangedTo) {
    SeekTo(file, piece.Start + piece.ChangedFrom);
    StageWrite(file, piece.Bytes.data() + piece.ChangedFrom,
               static_cast<uint32_t>(piece.ChangedTo - piece.ChangedFrom));
    if (!run.Switches.CommentLogName.empty()) FlushWrites(file);
  }
  if (!shown.empty()) LogPiece(run, shown);
  for (const auto& [at, size] : chunks) {
    LogPiece(run, std::string_view(reinterpret_cast<const char*>(piece.Bytes.data() + at), size));
  }
  // Behind the comment, or behind its last byte present.
  const size_t commentEnd = size_t{commentStart - piece.Start} + commentLength;
  SeekTo(file, piece.Start + std::min(commentEnd,
                                      std::max(piece.Length, size_t{commentStart - piece.Start})));
}

}  // namespace pelmorix
