// Walks an archive's records forward from offset 0, stopping at every comment and at text
// in extra fields that readers show.
#pragma once

#include <cstdint>
#include <vector>

#include "core/switch_set.h"
#include "fileio/guarded.h"
#include "zip/bad_reason.h"
#include "zip/end_record.h"
#include "zip/pairing.h"
#include "zip/records.h"
#include "zip/scrubber.h"

namespace pelmorix {

/// The forward walk's positions are 32-bit: no archive it can read reaches past this one.
constexpr uint32_t LargestWalkPosition = 0xFFFFFFFF;

/// The walker's record of the current archive, kept by the driver between calls.
struct WalkState {
  /// The signature of the record the walk stopped at; 0 where it stopped at none.
  ZipSignature Signature = 0;
  /// Why the archive is bad (no ZIP archive, or one damaged or cut short); None while the
  /// walk has found it good.
  BadReason Bad = BadReason::None;
  uint16_t CommentLength = 0;
  uint32_t EntryCount = 0;  ///< central directory file headers met; not limited to 8 bits
  bool AttributesReset = false;
  /// The extra field of the central header the walk stopped at, where a reader shows text
  /// from it; its texts are scrubbed before that header's file comment.
  ShownExtraField ShownExtra;

  // What the walk met, for the comparison with the end record once the walk is over.
  LocalHeaderPairing Pairing;  ///< each central header compared with its local header
  /// A central or local header's name, or a Unicode Path subfield, holds ESC (with strict
  /// cleaning, any control NameHasControls finds): readers print names raw, and a name
  /// cannot be cleaned, so the archive is bad once its comments are.
  bool NameHoldsEsc = false;
  /// Names are judged as strict cleaning (/X) judges them; set before the walk.
  bool StrictNames = false;
  bool CentralMet = false;
  uint32_t FirstCentral = 0;       ///< position of the first central header met
  bool LocalAfterCentral = false;  ///< a local header came after a central header
  bool DataDescriptor = false;     ///< a local header had general purpose bit 3 set
  bool OtherDisk = false;          ///< a central header named a disk other than 0
  uint32_t EndPosition = 0;        ///< position of the end record, once met
  EndRecordFields End;
  std::vector<uint8_t> Name;  ///< the walker's buffer for a name the window does not hold
  /// Local headers read again, apart from the read window, to compare them with their
  /// central headers: the file's bytes from LocalStart on.
  std::vector<uint8_t> Locals;
  uint64_t LocalStart = 0;
  /// Local headers (fixed part and name) kept as the walk met them, in an archive larger than
  /// the read window, for the comparison with their central headers where the window no
  /// longer holds them: records one behind another, at most LocalStoreMost bytes of them.
  /// In an archive whose local headers all come before its central headers, as in any it
  /// accepts, no write reaches them before that comparison: cleaning writes only central
  /// headers and what follows them.
  std::vector<uint8_t> StoredLocals;
  struct StoredLocal {
    uint32_t Position;  ///< of the local header in the archive
    uint32_t At;        ///< of its record in StoredLocals
    uint32_t Size;      ///< of its record: the fixed part and the name
  };
  std::vector<StoredLocal> StoredLocalIndex;  ///< in the order of their positions
  size_t StoredLookup = 0;                    ///< where the next lookup begins
  bool StoreFull = false;                     ///< a header found no room: none more is kept

  /// Ends the walk at no record: the archive is bad for `reason`.
  void StopBad(BadReason reason) {
    Signature = 0;
    Bad = reason;
  }

  /// Makes this the state of a new archive, as a fresh WalkState is, keeping the memory of
  /// its buffers for it.
  void Restart();
};

/// Reads records from the current position until a comment of nonzero length, text in a
/// central header's extra field, the end record or anything that is no record (which makes
/// the archive bad: `state.Bad` says why); clears the requested attribute bits on the way.
void WalkToNextComment(ArchiveFile& file, WalkState& state, const SwitchSet& switches);

/// Reads a central directory file header from just behind its signature: counts it, clears
/// the requested attribute bits, pairs it with the local header it points at, finds the text
/// its extra field shows, and leaves the archive at its file comment (CommentLength); false
/// when the header is cut short.
bool PassCentralHeader(ArchiveFile& file, WalkState& state, const SwitchSet& switches);

/// After a walk that ended at the end record and the scrub of its comment: None when the
/// archive a reader finds from the end record is the one the walk met, on the archive's
/// bytes as they now stand, and no name it met holds ESC; else the first rule that finds
/// otherwise, which makes the archive bad.
BadReason WhyReadersSeeAnotherArchive(ArchiveFile& file, WalkState& state);

}  // namespace pelmorix
