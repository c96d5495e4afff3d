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
#include "zip/extra_text.h"
#include "zip/records.h"
#include "zip/strict_scrub.h"

namespace pelmorix {
namespace {

constexpr uint8_t Esc = 0x1B;
constexpr uint8_t Fill = 0x20;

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

// Scrubs each text readers show from the extra field that stands at `from` in the piece with
// `length` bytes (fewer where the piece ends sooner) as a comment of its own, appending its
// changed chunks to `shown` when `logging`. The texts are found and scrubbed in one pass over
// the field: each lies inside its subfield's data, so no scrub changes a byte the finding
// reads. Extra fields may hold thousands of one-byte texts, in runs of one subfield header:
// these are told in one loop a run, as ScrubText tells them (ESC alone is an unfinished
// introducer, blanked; any other byte stays).
void ScrubShownTexts(Piece& piece, size_t from, size_t length, bool strictly, bool logging,
                     CommentOutcome& outcome, std::string& shown) {
  if (from >= piece.Length) return;
  length = std::min(length, piece.Length - from);
  // Outside strict cleaning only a text holding ESC can change: a field without one is
  // passed at a glance.
  uint8_t* const bytes = piece.Bytes.data();
  if (!strictly && std::memchr(bytes + from, Esc, length) == nullptr) return;
  // The one-byte texts changed: the first and the last, merged into the piece's changed
  // range at the end. Each is only ever set, never read back, so that no text waits on the
  // one before it.
  bool oneByteChanged = false;
  size_t firstOneByte = 0, lastOneByte = 0;
  ForEachShownTextRun(
      std::span<const uint8_t>(bytes + from, length),
      [&, bytes, from, strictly, logging](uint32_t offset, uint16_t textLength, size_t count,
                                          size_t stride) {
        size_t at = from + offset;
        if (textLength == 1 && !strictly) {
          // Up to the run's first ESC, then the rest, kept in locals (a store through the
          // piece would otherwise make the compiler load them again at every text).
          uint8_t* const base = bytes;
          size_t k = 0;
          for (; k < count && base[at] != Esc; ++k) at += stride;
          if (k == count) return;
          if (!oneByteChanged) firstOneByte = at;
          oneByteChanged = true;
          size_t last = at;
          size_t changed = 0;
          for (; k < count; ++k, at += stride) {
            if (base[at] != Esc) continue;
            base[at] = Fill;
            last = at;
            ++changed;
          }
          lastOneByte = last;
          if (logging) shown.append(changed, static_cast<char>(Fill));
          return;
        }
        for (size_t k = 0; k < count; ++k, at += stride) {
          ScrubText(piece, at, textLength, strictly, outcome, [&](std::span<const uint8_t> chunk) {
            if (logging) shown.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          });
        }
      },
      [](std::span<const uint8_t>) {});
  if (oneByteChanged) {
    piece.ChangedFrom = std::min(piece.ChangedFrom, firstOneByte);
    piece.ChangedTo = std::max(piece.ChangedTo, lastOneByte + 1);
    RaiseOutcomeByChange(outcome);
  }
}

void LogPiece(EventLog& log, const SwitchSet& switches, std::string_view text) {
  if (!switches.CommentLogName.empty()) {
    log.Write(LogEventKind::CommentFoundEvent, switches.CommentLogName, text);
  }
}

}  // namespace

void ScrubComment(ArchiveFile& file, EventLog& log, uint16_t length, CommentOutcome& outcome) {
  ScrubTextsAndComment(file, log, {}, length, outcome);
}

void ScrubTextsAndComment(ArchiveFile& file, EventLog& log, const ShownExtraField& extra,
                          uint16_t commentLength, CommentOutcome& outcome) {
  const SwitchSet& switches = file.Switches();
  static Piece piece;
  const uint64_t commentStart = file.Position();
  const bool strictly = switches.StrictCleaning;
  // The extra field stands in front of the comment.
  piece.Start = extra.Empty() ? commentStart : std::min(extra.Position, commentStart);
  const size_t want =
      std::min<size_t>(PieceMost, size_t{commentStart - piece.Start} + commentLength);
  file.SeekTo(piece.Start);
  piece.Length = 0;
  while (piece.Length < want) {
    const uint32_t got = file.ReadBlock(piece.Bytes.data() + piece.Length,
                                        static_cast<uint32_t>(want - piece.Length));
    if (got == 0) break;
    piece.Length += got;
  }
  piece.ChangedFrom = SIZE_MAX;
  piece.ChangedTo = 0;

  // The shown texts of one header are one entry of the comment log; the comment's changed
  // chunks an entry each.
  std::string shown;
  if (!extra.Empty()) {
    ScrubShownTexts(piece, static_cast<size_t>(extra.Position - piece.Start), extra.Length,
                    strictly, !switches.CommentLogName.empty(), outcome, shown);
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
    file.SeekTo(piece.Start + piece.ChangedFrom);
    file.StageWrite(piece.Bytes.data() + piece.ChangedFrom,
                    static_cast<uint32_t>(piece.ChangedTo - piece.ChangedFrom));
    if (!switches.CommentLogName.empty()) file.FlushWrites();
  }
  if (!shown.empty()) LogPiece(log, switches, shown);
  for (const auto& [at, size] : chunks) {
    LogPiece(log, switches,
             std::string_view(reinterpret_cast<const char*>(piece.Bytes.data() + at), size));
  }
  // Behind the comment, or behind its last byte present.
  const size_t commentEnd = size_t{commentStart - piece.Start} + commentLength;
  file.SeekTo(piece.Start +
              std::min(commentEnd, std::max(piece.Length, size_t{commentStart - piece.Start})));
}

}  // namespace pelmorix
