// Why a walk made an archive bad: the rule that refused it, one name for each.
#pragma once

#include <cstdint>

namespace pelmorix {

/// The rule that made an archive bad; None while no rule has.
enum class BadReason : uint8_t {
  None,
  TooLarge,                ///< larger than the largest position the walk can reach
  CutShort,                ///< the archive ends inside a record, or where one is due
  NoSignature,             ///< no record's signature where a record is due
  NameHoldsEsc,            ///< a name readers print holds what cleaning removes
  LocalAfterCentral,       ///< a local header came after a central header
  DataDescriptor,          ///< a local header's sizes follow its data (bit 3)
  OtherDisk,               ///< a record names a disk other than the first
  EndRecordMismatch,       ///< the end record does not describe the directory and its count
  PairingBroken,           ///< central and local headers do not pair one to one and agree
  CommentOutsideFile,      ///< the zipfile comment runs past the file's end
  Zip64LocatorInFront,     ///< a ZIP64 locator signature stands in front of the end record
  EndSignatureAfter,       ///< another end-record signature stands behind the record's start
  OtherReadableEndRecord,  ///< another end record in the file's last bytes reads as an archive
  NoEndRecord,             ///< no end-record signature in the file's last bytes
  Zip64RecordsBroken,      ///< the ZIP64 locator or end record is not as readers take it
  DirectoryOutsideFile,    ///< the directory's size or offset puts it outside the file
  ReadableWithoutPrefix,   ///< a reader adding no prefix finds records at the offsets given
  HeaderOutsideDirectory,  ///< a central header runs past the directory's end
  Zip64ValueMissing,       ///< an escaped size or offset has no ZIP64 value
  EntryReachesDirectory,   ///< an entry's local header or data reaches into the directory
  EntriesOverlap,          ///< two entries take up the same bytes
  OtherFirstMarker,        ///< 7-Zip's search meets another archive first
};

/// The reason's name as written here, e.g. "CutShort"; "?" for a value that names none.
const char* BadReasonName(BadReason reason);

}  // namespace pelmorix
