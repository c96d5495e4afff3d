// Walks an archive's records forward from offset 0, stopping at every comment.
#pragma once

#include <cstdint>

#include "core/run_context.h"
#include "fileio/guarded.h"

namespace pelmorix {

/// The first four bytes of a record, read as one little-endian number.
using ZipSignature = uint32_t;
constexpr ZipSignature LocalHeaderSig = 0x04034B50;
constexpr ZipSignature CentralHeaderSig = 0x02014B50;
constexpr ZipSignature EndOfCentralSig = 0x06054B50;
/// Set by the walker: no ZIP archive, or one damaged or cut short.
constexpr ZipSignature BadArchiveMark = 0xABCDEF01;

/// The walker's record of the current archive, kept by the driver between calls.
struct WalkState {
  ZipSignature Signature = 0;
  uint16_t CommentLength = 0;
  uint32_t EntryCount = 0;  ///< central directory file headers met; not limited to 8 bits
  bool AttributesReset = false;
};

/// Reads records from the current position until a comment of nonzero length, the end
/// record or anything that is no record; clears the requested attribute bits on the way.
void WalkToNextComment(ArchiveFile& file, WalkState& state, const SwitchSet& switches);

}  // namespace pelmorix
