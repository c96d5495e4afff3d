// Walks an archive's records forward from offset 0, stopping at every comment and at text
// in extra fields that readers show.
#pragma once

#include <cstdint>
#include <vector>

#include "core/run_context.h"
#include "fileio/guarded.h"
#include "zip/consistency.h"
#include "zip/records.h"
#include "zip/scrubber.h"

namespace pelmorix {

/// Set by the walker: no ZIP archive, or one damaged or cut short.
constexpr ZipSignature BadArchiveMark = 0xABCDEF01;

/// The walker's record of the current archive, kept by the driver between calls.
struct WalkState {
  ZipSignature Signature = 0;
  uint16_t CommentLength = 0;
  uint32_t EntryCount = 0;  ///< central directory file headers met; not limited to 8 bits
  bool AttributesReset = false;
  /// Text a reader shows from the extra field of the central header the walk stopped at,
  /// in file order; scrubbed before that header's file comment.
  std::vector<ShownText> ExtraText;

  // What the walk met, for the comparison with the end record once the walk is over.
  PairingSums Pairing;
  bool CentralMet = false;
  uint32_t FirstCentral = 0;       ///< position of the first central header met
  bool LocalAfterCentral = false;  ///< a local header came after a central header
  bool DataDescriptor = false;     ///< a local header had general purpose bit 3 set
  bool OtherDisk = false;          ///< a central header named a disk other than 0
  uint32_t EndPosition = 0;        ///< position of the end record, once met
  EndRecordFields End;
  std::vector<uint8_t> ExtraField;  ///< the walker's buffer for one extra field

  /// Makes this the state of a new archive, as a fresh WalkState is, keeping the memory of
  /// its buffers for it.
  void Restart();
};

/// The fields a local header and its central header both hold, read from `header` at the
/// offsets `Header` (LocalHeader or CentralHeader) gives them; the name is not among them.
template <typename Header>
EntryFields SharedFields(const RecordView& header) {
  EntryFields f;
  f.VersionNeeded = header[Header::VersionNeededToExtract];
  f.Flags = header[Header::GeneralPurposeBitFlag];
  f.Method = header[Header::CompressionMethod];
  f.Time = header[Header::LastModFileTime];
  f.Date = header[Header::LastModFileDate];
  f.Crc = header[Header::Crc32];
  f.CompressedSize = header[Header::CompressedSize];
  f.UncompressedSize = header[Header::UncompressedSize];
  return f;
}

/// Reads records from the current position until a comment of nonzero length, text in a
/// central header's extra field, the end record or anything that is no record; clears the
/// requested attribute bits on the way.
void WalkToNextComment(ArchiveFile& file, WalkState& state, const SwitchSet& switches);

/// Reads a central directory file header from just behind its signature: counts it, clears
/// the requested attribute bits, pairs it with the local header it points at, finds the text
/// its extra field shows, and leaves the archive at its file comment (CommentLength); false
/// when the header is cut short.
bool PassCentralHeader(ArchiveFile& file, WalkState& state, const SwitchSet& switches);

/// After a walk that ended at the end record and the scrub of its comment: true when the
/// archive a reader finds from the end record is the one the walk met, on the archive's
/// bytes as they now stand. A false answer makes the archive bad.
bool ReadersSeeTheWalkedArchive(ArchiveFile& file, WalkState& state);

}  // namespace pelmorix
