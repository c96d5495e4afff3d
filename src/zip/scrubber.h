// Removes ANSI escape sequences from a comment in place, keeping its length.
#pragma once

#include <cstdint>
#include <span>

#include "core/run_context.h"
#include "fileio/guarded.h"

namespace pelmorix {

/// The most bytes of a comment read, scanned and written back at a time.
constexpr uint32_t ChunkSize = 255;

/// Removes every sequence from `chunk`, appending a blank per byte removed; raises
/// `outcome`; gives true when the chunk held an introducer.
bool ScrubChunk(std::span<uint8_t> chunk, CommentOutcome& outcome);

/// Scrubs the `length` bytes of comment at the current position, writes changed chunks
/// back, logs them to the comment log, and leaves the archive at the comment's end.
void ScrubComment(ArchiveFile& file, uint16_t length, CommentOutcome& outcome);

}  // namespace pelmorix
