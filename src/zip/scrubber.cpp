#include "zip/scrubber.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "log/event_log.h"

namespace pelmorix {
namespace {

constexpr uint8_t Esc = 0x1B;
constexpr uint8_t OpenBracket = 0x5B;
constexpr uint8_t Fill = 0x20;
constexpr uint8_t RemapTerminator = 'p';

// Exactly these end a sequence outside quotes; case matters.
constexpr std::string_view TerminatorSet = "ABCDHJKRfhmnpsu";

bool IsTerminator(uint8_t c) {
  return TerminatorSet.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsQuote(uint8_t c) { return c == '\'' || c == '"'; }

void Raise(CommentOutcome& outcome, uint8_t terminator) {
  if (terminator == RemapTerminator) {
    outcome = CommentOutcome::RemapRemoved;
  } else if (outcome != CommentOutcome::RemapRemoved) {
    outcome = CommentOutcome::AnsiRemoved;
  }
}

// Removes the sequence whose introducer stands at `p`, keeping the chunk's length.
void RemoveSequence(std::span<uint8_t> text, size_t p, CommentOutcome& outcome) {
  bool quoted = false;
  for (size_t t = p + 2; t < text.size(); ++t) {
    uint8_t c = text[t];
    if (!quoted && IsTerminator(c)) {
      size_t removed = t - p + 1;
      std::memmove(text.data() + p, text.data() + t + 1, text.size() - t - 1);
      std::fill(text.end() - static_cast<ptrdiff_t>(removed), text.end(), Fill);
      Raise(outcome, c);
      return;
    }
    if (IsQuote(c)) quoted = !quoted;
  }
  // No terminator before the end of the chunk: the sequence runs to the end.
  std::fill(text.begin() + static_cast<ptrdiff_t>(p), text.end(), Fill);
}

}  // namespace

bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcome) {
  bool changed = false;
  size_t from = 0;
  for (;;) {
    size_t p = from;
    while (p + 1 < chunk.size() && !(chunk[p] == Esc && chunk[p + 1] == OpenBracket)) ++p;
    if (p + 1 >= chunk.size()) return changed;
    changed = true;
    RemoveSequence(chunk, p, outcome);
    // Nothing before p holds an introducer, but an ESC just before p may now stand in
    // front of a bracket that moved up: searching on from p - 1 finds exactly what a
    // search from the first character would.
    from = p > 0 ? p - 1 : 0;
  }
}

void ScrubComment(ArchiveFile& file, uint16_t length, CommentOutcome& outcome) {
  RunContext& run = file.Run();
  uint8_t buffer[ChunkSize];
  uint32_t remaining = length;
  while (remaining > 0) {
    uint32_t requested = std::min(ChunkSize, remaining);
    remaining -= requested;
    uint32_t chunkStart = CurrentPosition(file);
    uint32_t n = ReadBlock(file, buffer, requested);
    std::span<uint8_t> chunk(buffer, n);
    if (ScrubChunk(chunk, outcome)) {
      SeekTo(file, chunkStart);
      WriteBlock(file, buffer, n);
      if (!run.Switches.CommentLogName.empty()) {
        WriteLogEvent(run, LogEventKind::CommentFoundEvent, run.Switches.CommentLogName,
                      std::string_view(reinterpret_cast<const char*>(buffer), n));
      }
    }
  }
}

}  // namespace pelmorix
