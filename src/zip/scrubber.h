// Scrubs an archive's comments and the texts readers show from its extra fields in place,
// through the archive file: changed chunks go back to the archive and to the comment log.
#pragma once

#include <cstdint>
#include <span>

#include "core/comment_outcome.h"
#include "fileio/guarded.h"
#include "zip/scrub_chunk.h"

namespace pelmorix {

class EventLog;

/// Scrubs the `length` bytes of comment at the current position, writes changed chunks
/// back, logs them to the comment log in `log`, and leaves the archive at the comment's end.
void ScrubComment(ArchiveFile& file, EventLog& log, uint16_t length, CommentOutcome& outcome);

/// A central header's extra field, from which readers show text: the spans ForEachShownText
/// finds in it. Empty where the header has no such text.
struct ShownExtraField {
  uint64_t Position = 0;
  uint16_t Length = 0;
  bool Empty() const { return Length == 0; }
  bool operator==(const ShownExtraField&) const = default;
};

/// Scrubs each text readers show from the extra field `extra` as a comment of its own, then
/// the `commentLength` bytes of comment at the current position, as ScrubComment does; leaves
/// the archive at that comment's end.
void ScrubTextsAndComment(ArchiveFile& file, EventLog& log, const ShownExtraField& extra,
                          uint16_t commentLength, CommentOutcome& outcome);

}  // namespace pelmorix
