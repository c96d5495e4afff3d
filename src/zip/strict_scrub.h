// Strict cleaning (/X): removes, after the ANSI cleaning, what today's terminals act on as well,
// keeping a comment's length.
#pragma once

#include <cstdint>
#include <span>

#include "core/comment_outcome.h"
#include "zip/scrub_chunk.h"

namespace pelmorix {

/// What one chunk's strict pass hands to the next chunk of the same comment; a new comment
/// starts from a new one.
struct StrictCarry {
  enum class Mode : uint8_t {
    Ground,        ///< plain text
    Escape,        ///< behind an ESC (removed)
    EscapeInter,   ///< behind an ESC and intermediates
    ControlSeq,    ///< inside a control sequence (CSI)
    ControlString  ///< inside a string: OSC, DCS, SOS, PM or APC
  };
  /// Where a DCS string's header stands, which tells a key definition from other strings.
  enum class Header : uint8_t { None, Params, OneQuote, OtherInter };
  Mode Current = Mode::Ground;
  Header DcsHeader = Header::None;
  bool StringC2 = false;  ///< the chunk ended inside a string on a C2 (removed)
  /// A UTF-8 character begun in an earlier chunk: continuation bytes still to come, and the
  /// range of the next one. Its bytes there hold no 0x80-0x9F; a lead C2 is blanked there.
  uint8_t Need = 0;
  uint8_t Low = 0;
  uint8_t High = 0;
  uint8_t Lead = 0;
  bool operator==(const StrictCarry&) const = default;
};

/// Removes from `chunk`, in place, every escape sequence, control string and C1 control (in
/// 7-bit, UTF-8 and raw 8-bit form), ENQ, BEL, SO, SI, FF and VT, and every byte 0x80-0x9F
/// that is not part of a complete, valid UTF-8 character, judging bytes as they stand once
/// removals close up; the kept bytes move up and a blank fills in for each byte removed.
/// Goes on from `carry` and leaves there what the next chunk of the comment needs. Gives
/// RemapRemoved when a key definition or a CSI ending in p went, AnsiRemoved when anything
/// else went (the chunk then changed), NoneRemoved when the chunk stayed as it was.
CommentOutcome StrictScrubChunk(std::span<uint8_t> chunk, StrictCarry& carry);

/// StrictScrubChunk with every byte taken in a step of its own, without the shortcuts over
/// plain text and whole control sequences: the same bytes, outcome and carry, slower.
CommentOutcome StrictScrubChunkByteByByte(std::span<uint8_t> chunk, StrictCarry& carry);

/// The carried state of the strict pass over a comment's cleaned chunks, and of the same
/// grammar run over its original chunks only to rate them.
struct StrictCarries {
  StrictCarry Cleaned;
  StrictCarry Original;
};

/// ScrubChunk, then the strict pass over its output; raises `outcome` by both and by the
/// strict grammar's reading of the original bytes. Gives true when the chunk changed.
bool ScrubChunkStrictly(std::span<uint8_t> chunk, CommentOutcome& outcome, ScrubCarry& carry,
                        StrictCarries& strict);

/// True when `name` holds a C0 control, DEL, ESC, a UTF-8 encoded C1 control, or a byte
/// 0x80-0x9F that is not part of a complete, valid UTF-8 character.
bool NameHasControls(std::span<const uint8_t> name);

}  // namespace pelmorix
