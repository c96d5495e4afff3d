// Reads an archive the way ZIP readers do: from the end record at its end back to the
// central directory, and from each central header to the local header it points at.
#pragma once

#include <cstdint>
#include <vector>

#include "core/switch_set.h"
#include "fileio/guarded.h"
#include "zip/bad_reason.h"
#include "zip/end_record.h"
#include "zip/guarded_bytes.h"
#include "zip/records.h"
#include "zip/walker.h"

namespace pelmorix {

/// Where the reader walk found an archive's directory; every position counts from the
/// file's first byte.
struct ArchiveDirectory {
  uint64_t FileSize = 0;
  uint64_t EndRecord = 0;      ///< the end of central directory record
  uint16_t CommentLength = 0;  ///< of the zipfile comment behind it
  bool Zip64 = false;          ///< the ZIP64 locator in front of the end record was followed
  uint64_t Start = 0;          ///< the first central header
  uint64_t End = 0;            ///< just behind the last one: the (ZIP64) end record
  uint64_t Prefix = 0;         ///< bytes in front of the archive, added to every offset
  uint64_t Entries = 0;        ///< central headers the end records announce
  /// The file's last bytes, as FindDirectory read them, hold no end-record signature but
  /// this record's: no other record stands among them to be weighed.
  bool LoneEndSignature = false;
};

/// What the walk from the end visits of a directory CheckEntries found good, planned while it
/// checks the entries, so that the directory need not be read again for headers that ask
/// for nothing: each central header holding an extra field, a file comment or attribute bits
/// to clear is visited, with the count of the plain headers in front of it, which are only
/// counted, their names judged as the walk judges names. At most MostVisits are planned: from
/// End on every header is visited.
struct VisitPlan {
  struct Visit {
    uint64_t Position;     ///< of the central header
    uint64_t PlainBefore;  ///< plain headers between it and the visit before
  };
  static constexpr size_t MostVisits = 4096;

  /// Set by the caller: the attribute bits the walk clears (ClearableAttributes) and whether
  /// names are judged as strict cleaning judges them.
  uint8_t Clearable = 0;
  bool StrictNames = false;

  std::vector<Visit> Visits;
  uint64_t End = 0;             ///< where the planned headers end
  uint64_t PlainBeforeEnd = 0;  ///< plain headers between the last visit and End
  bool NameUnsafe = false;      ///< a plain header's name is one the walk judges unsafe

  /// Plans nothing, keeping Clearable, StrictNames and the memory of the visits.
  void Clear() {
    Visits.clear();
    End = 0;
    PlainBeforeEnd = 0;
    NameUnsafe = false;
  }
};

/// The reader walk's state for one archive, kept by the driver between calls.
struct ReaderWalkState {
  bool Checked = false;  ///< the directory was found and checked on the first call
  ArchiveDirectory Directory;
  uint64_t Next = 0;      ///< the next central header to visit once the plan is done
  ArchiveTail Tail;       ///< as FindDirectory read it
  VisitPlan Plan;         ///< as CheckEntries made it
  size_t NextVisit = 0;   ///< the next of the plan's visits
  bool PlanDone = false;  ///< every planned header was visited or counted

  /// Makes this the state of a new archive, as a fresh ReaderWalkState is, keeping the
  /// memory of the tail's bytes for it.
  void Restart();
};

/// The archive's size when it was opened; false when it is past the largest offset a host
/// file can have.
bool FindArchiveSize(ArchiveFile& file, uint64_t& size);

/// Finds the end record (the last end-record signature in the file's last
/// EndRecordSearchSpan bytes, or, where that describes no archive whose entries pass
/// CheckEntries, an earlier record whose comment cleaning breaks it up), the ZIP64 records
/// in front of it (where they do not check out and the locator signature stands in the
/// directory's last header, the record is read without them) and the central directory
/// they describe, and checks the entries; gives the reason when anything disagrees. Reads
/// only, writes nothing; the file's last bytes are read once, into `tail`.
/// Where `plan` is given, it becomes the plan of the directory found (when one is).
BadReason FindDirectory(ArchiveFile& file, ArchiveDirectory& directory, ArchiveTail& tail,
                        VisitPlan* plan = nullptr);

/// Walks the directory header by header over exactly its size and reads each entry's local
/// header (fixed part and name); gives the reason when a header is broken, disagrees with its
/// local header, or entries overlap each other or reach into the directory. Reads only.
/// `firstLocal` is where the first entry's local header stands (the directory's start when
/// there is none).
/// Where `plan` is given, the walk's visits are planned into it (meaningful where the entries
/// check out). Where `tail` is given, the directory's bytes it holds are taken from there: the
/// file's last bytes as they stand.
BadReason CheckEntries(ArchiveFile& file, const ArchiveDirectory& directory, uint64_t& firstLocal,
                       VisitPlan* plan = nullptr, const ArchiveTail* tail = nullptr);

/// The reader walk's counterpart of WalkToNextComment, with the same stops: on the first
/// call the directory is found and checked (a bad archive is left as it was); each call
/// then clears attributes and stops at the next file comment, and last at the end record.
void WalkFromEndToNextComment(ArchiveFile& file, ReaderWalkState& reader, WalkState& state,
                              const SwitchSet& switches);

/// After the zipfile comment has been cleaned: None when the archive, as it now stands,
/// still has that end record as the last one, no locator signature in front of it unless
/// it was read through one, and its comment wholly within the file. The file's last bytes
/// as FindDirectory read them serve where nothing was written since. Else the reason the
/// archive is bad.
BadReason FinishWalkFromEnd(ArchiveFile& file, ReaderWalkState& reader);

}  // namespace pelmorix
