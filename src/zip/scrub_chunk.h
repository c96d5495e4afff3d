// Removes ANSI escape sequences from a piece of comment text in place, keeping its length:
// the text alone, without the archive it came from or the log that tells of it.
#pragma once

#include <cstdint>
#include <span>

#include "core/comment_outcome.h"

namespace pelmorix {

/// The most bytes of a comment read, scanned and written back at a time.
constexpr uint32_t ChunkSize = 255;

/// True for the controls a terminal executes, or ignores, between ESC and [ while it still
/// begins the sequence: 0x00-0x17, 0x19, 0x1C-0x1F and 0x7F (CAN, SUB and ESC end it).
bool IsIntroducerControl(uint8_t c);

/// What one chunk of a comment hands to the next chunk of the same comment.
struct ScrubCarry {
  enum class State : uint8_t {
    Clear,       ///< nothing
    InSequence,  ///< the chunk ended inside a sequence that has no terminator yet
    AfterEsc,    ///< the chunk ended with an unfinished introducer, now blanks
  };
  State Carried = State::Clear;
  uint8_t Quote = 0;  ///< the quote that opened the string a sequence carried InSequence is in
};

/// Removes every sequence from `chunk` (an introducer is ESC, any run of introducer
/// controls, then [), appending a blank per byte removed; blanks an ESC whose run holds a
/// NUL and an unfinished introducer at the chunk's end; goes on with what `carry` brings
/// from the chunk before and leaves there what the next chunk must know. A quoted string in
/// a sequence ends only at the quote that opened it. Raises `outcome` by each sequence's
/// terminator, and to AnsiRemoved at least whenever the chunk changed; gives true when it did.
bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcome, ScrubCarry& carry);

/// ScrubChunk on a chunk that is a whole comment.
bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcome);

/// Raises `outcome` to AnsiRemoved unless it stands higher: every text that changed says at
/// least that sequences were removed.
inline void RaiseOutcomeByChange(CommentOutcome& outcome) {
  if (outcome == CommentOutcome::NoneRemoved) outcome = CommentOutcome::AnsiRemoved;
}

}  // namespace pelmorix
