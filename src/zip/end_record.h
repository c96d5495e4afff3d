// The end record's rules: what it must describe of the archive a walk met, and what else in
// the file's last bytes would make readers find another archive. They take any view of the
// archive's bytes, so that either walk (forward from offset 0, or back from the end record)
// can apply them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zip/archive_bytes.h"
#include "zip/records.h"

namespace pelmorix {

/// Readers look for the end record within this many bytes before the end of the file: the
/// longest comment and the record itself.
constexpr uint32_t EndRecordSearchSpan = LongestComment + EndRecordSize;

/// The same with a ZIP64 locator in front of the record: the bytes the rules look at to see
/// the records readers may find and what stands in front of each.
constexpr uint32_t EndRecordAndLocatorSearchSpan = EndRecordSearchSpan + Zip64LocatorSize;

/// The fields of an end of central directory record.
struct EndRecordFields {
  uint16_t ThisDisk = 0;
  uint16_t DirectoryDisk = 0;
  uint16_t EntriesOnDisk = 0;
  uint16_t Entries = 0;
  uint32_t DirectorySize = 0;
  uint32_t DirectoryOffset = 0;
  uint16_t CommentLength = 0;
};

/// Reads the fields from the 18 bytes behind an end record's signature.
EndRecordFields ParseEndRecord(const uint8_t* afterSignature);

/// True when the end record at `endPosition` describes the directory a walk met: it starts
/// at `directoryStart` (the end record's own position when there was none), runs up to the
/// end record, and holds `centralCount` headers; both disk numbers are 0.
bool EndRecordDescribes(const EndRecordFields& end, uint64_t endPosition, uint64_t directoryStart,
                        uint64_t centralCount);

/// Where the first end-record signature that starts at or after `from` and ends within
/// `bytes` starts, or bytes.size() where there is none.
size_t NextEndSignature(std::span<const uint8_t> bytes, size_t from);

/// Where the only end-record signature in `bytes` starts; bytes.size() where none does or
/// more than one does.
size_t LoneEndSignature(std::span<const uint8_t> bytes);

/// True when an end-record signature starts anywhere after `endPosition` (inside the
/// record, in its comment or behind it): readers scanning backwards take the last one.
bool EndSignatureAfter(ArchiveBytes& bytes, uint64_t endPosition);

/// True when the ZIP64 locator signature stands 20 bytes in front of `endPosition`.
bool Zip64LocatorBefore(ArchiveBytes& bytes, uint64_t endPosition);

/// True when the comment of the end record at `endPosition` lies wholly within the file.
bool CommentWithinFile(uint64_t endPosition, uint16_t commentLength, uint64_t fileSize);

/// True when another end-record signature in the file's last EndRecordAndLocatorSearchSpan
/// bytes, starting before `before`, starts a record that libzip could read as an archive of
/// its own.
bool OtherReadableEndRecord(ArchiveBytes& bytes, uint64_t endPosition,
                            uint64_t before = UINT64_MAX);

}  // namespace pelmorix
