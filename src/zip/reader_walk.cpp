#include "zip/reader_walk.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "zip/attributes.h"
#include "zip/end_record.h"
#include "zip/guarded_bytes.h"
#include "zip/headers.h"
#include "zip/le.h"
#include "zip/name_rule.h"
#include "zip/records.h"
#include "zip/scrubber.h"
#include "zip/strict_scrub.h"

namespace pelmorix {
namespace {

// The size a ZIP64 end record without extensible data gives itself: the bytes behind that
// field.
constexpr uint64_t Zip64EndSizeField =
    Zip64EndRecordSize -
    (Zip64EndRecord::SizeOfZip64EndRecord.Offset + Zip64EndRecord::SizeOfZip64EndRecord.Size());
constexpr uint16_t Zip64ExtraId = 0x0001;

// A 32-bit field beside its ZIP64 value holds either the same value or its escape.
bool Agrees(uint64_t narrow, uint64_t escape, uint64_t wide) {
  return narrow == escape || narrow == wide;
}

// Reads exactly `count` bytes at `position` with host reads straight into `buffer`, leaving
// the read window as it is; false when the archive ends sooner.
bool ReadWholePastWindow(ArchiveFile& file, uint64_t position, uint8_t* buffer, uint64_t count) {
  file.SeekTo(position);
  for (uint64_t got = 0; got < count;) {
    const uint32_t more = file.ReadPastWindow(
        buffer + got, static_cast<uint32_t>(std::min<uint64_t>(count - got, ReadWindowSize)));
    if (more == 0) return false;
    got += more;
  }
  return true;
}

// The central directory read ahead window by window into a buffer of its own, so that the
// local headers read in between through the read window keep it: bytes the file's last bytes
// `tail` (where given) or the window hold are copied from there, the others read past it.
class DirectoryReader {
 public:
  DirectoryReader(ArchiveFile& file, uint64_t end, const ArchiveTail* tail)
      : file_(file), end_(end), tail_(tail) {}

  // Bytes [position, position + count) of the directory, or nullptr when they run past its
  // end; positions only ever move forward. Valid until the next call.
  const uint8_t* At(uint64_t position, uint64_t count) {
    if (position < start_ || position > end_ || count > end_ - position) return nullptr;
    uint64_t have = start_ + length_;
    if (position + count <= have) return bytes_.data() + (position - start_);
    size_t kept = 0;
    if (position < have) {
      kept = static_cast<size_t>(have - position);
      std::memmove(bytes_.data(), bytes_.data() + (position - start_), kept);
    } else {
      have = position;
    }
    start_ = position;
    const uint64_t want = std::min(end_, std::max(position + count, have + ReadWindowSize));
    length_ = static_cast<size_t>(want - start_);
    // Grown only, and only ever as far as a read asks: most directories are read in
    // windows, and a short one takes no more than its size.
    if (bytes_.size() < length_) bytes_.resize(length_);
    // What the file's last bytes hold of [have, want) comes from there, the rest in front
    // of them from the window or a read.
    uint64_t readTo = want;
    if (tail_ != nullptr && want > tail_->Start && want <= tail_->Start + tail_->Bytes.size()) {
      readTo = std::max(have, tail_->Start);
      std::memcpy(bytes_.data() + (readTo - start_), tail_->Bytes.data() + (readTo - tail_->Start),
                  static_cast<size_t>(want - readTo));
    }
    if (readTo > have) {
      uint8_t* into = bytes_.data() + kept;
      const uint64_t missing = readTo - have;
      const uint8_t* held = missing <= ReadWindowCapacity
                                ? file_.HeldAt(have, static_cast<uint32_t>(missing))
                                : nullptr;
      if (held != nullptr) {
        std::memcpy(into, held, static_cast<size_t>(missing));
      } else if (!ReadWholePastWindow(file_, have, into, missing)) {
        length_ = 0;
        return nullptr;
      }
    }
    return bytes_.data();
  }

 private:
  ArchiveFile& file_;
  uint64_t end_;
  const ArchiveTail* tail_;
  uint64_t start_ = 0;
  size_t length_ = 0;  // bytes held from start_ on
  std::vector<uint8_t> bytes_;
};

// Bytes [Begin, End) of the file that one entry takes up.
struct Span {
  uint64_t Begin;
  uint64_t End;
};

// A central header's sizes and the offset of its local header, with their ZIP64 values
// where it has them.
struct WideValues {
  uint64_t CompressedSize, UncompressedSize, LocalOffset;
};

// Takes the ZIP64 values of the fields of `header` that hold the escape from the extra
// field `extra` of `length` bytes, subfield 0x0001, in the order uncompressed size,
// compressed size, offset, into `wide`, which holds the 32-bit values. A size or an offset
// the walk relies on that the subfield does not hold makes the header bad; without any such
// subfield the 32-bit values stand as they are.
BadReason ReadZip64Extra(const CentralHeaderView& header, const uint8_t* extra, uint16_t length,
                         WideValues& wide) {
  const bool needed = header.CompressedSizeEscaped() || header.LocalOffsetEscaped();
  if (!needed && !header.UncompressedSizeEscaped()) return BadReason::None;
  for (uint32_t at = 0; at + ExtraBlockHeaderSize <= length;) {
    const RecordView block(extra + at);
    const uint16_t id = block[ExtraBlock::HeaderId];
    const uint32_t size =
        std::min<uint32_t>(block[ExtraBlock::DataSize], length - at - ExtraBlockHeaderSize);
    const uint8_t* data = block.At(ExtraBlockHeaderSize);
    if (id == Zip64ExtraId) {
      uint32_t used = 0;
      auto take = [&](uint64_t& value) {
        if (used + 8 > size) return false;
        value = Le64(data + used);
        used += 8;
        return true;
      };
      const BadReason missing = BadReason::Zip64ValueMissing;
      if (header.UncompressedSizeEscaped() && !take(wide.UncompressedSize)) {
        return needed ? missing : BadReason::None;
      }
      if (header.CompressedSizeEscaped() && !take(wide.CompressedSize)) return missing;
      if (header.LocalOffsetEscaped() && !take(wide.LocalOffset)) return missing;
      return BadReason::None;
    }
    at += ExtraBlockHeaderSize + size;
  }
  return BadReason::None;
}

// The sizes a local header gives, as 7-Zip reads them (CPP/7zip/Archive/Zip/ZipIn.cpp,
// CInArchive::ReadExtra, lines 1067-1160 at 5e96a82): a size holding the ZIP64 escape is
// taken from the local extra field's subfield 0x0001, uncompressed size first; without
// the value there the escape itself stands.
void ReadLocalZip64Sizes(std::span<const uint8_t> extra, uint64_t& compressed,
                         uint64_t& uncompressed) {
  for (size_t at = 0; extra.size() - at >= ExtraBlockHeaderSize;) {
    const RecordView block(extra.data() + at);
    const size_t size = block[ExtraBlock::DataSize];
    at += ExtraBlockHeaderSize;
    // A subfield running past the extra field ends its reading there, as in 7-Zip.
    if (size > extra.size() - at) return;
    if (block[ExtraBlock::HeaderId] == Zip64ExtraId) {
      size_t used = 0;
      // False where an escaped size finds no value: the sizes after it are not read.
      auto take = [&](uint64_t& value) {
        if (value != Zip64Escape32) return true;
        if (size - used < 8) return false;
        value = Le64(extra.data() + at + used);
        used += 8;
        return true;
      };
      if (take(uncompressed)) take(compressed);
      return;
    }
    at += size;
  }
}

// The `count` bytes at `position`: where the read window holds them, there; else read into
// `buffer` through the guarded operations, which fill the window as a walk's reads fill it,
// so that the local headers behind come from the window. Null when the archive ends sooner.
// Valid until the next operation on the archive or on `buffer`.
const uint8_t* LocalBytesAt(ArchiveFile& file, uint64_t position, uint32_t count,
                            std::vector<uint8_t>& buffer) {
  if (const uint8_t* held = file.HeldAt(position, count)) return held;
  buffer.resize(count);
  return ReadWhole(file, position, buffer.data(), count) ? buffer.data() : nullptr;
}

// Reads the local header at `position` and compares it with its central header (whose
// fixed part and name are `central`) as readers do; gives the bytes the entry takes up, or
// the reason it is bad. The local sizes count as 7-Zip takes them, from the local ZIP64
// subfield where they are escaped; where a data descriptor follows the data (bit 3) they
// may also be 0, as 7-Zip compares no sizes of such an entry (AreItemsEqual, ZipIn.cpp line
// 1308).
BadReason CheckLocalHeader(ArchiveFile& file, uint64_t position, const uint8_t* central,
                           const WideValues& wide, std::vector<uint8_t>& buffer, Span& span) {
  const CentralHeaderView centralHeader(central);
  const uint16_t nameLength = centralHeader.NameLength();
  const uint32_t headerAndName = LocalHeaderSize + uint32_t{nameLength};
  const uint8_t* bytes = LocalBytesAt(file, position, headerAndName, buffer);
  if (bytes == nullptr) return BadReason::CutShort;
  if (!LocalHeaderView::HeldAt(bytes, headerAndName)) return BadReason::NoSignature;
  if (LocalHeaderView(bytes).NameLength() != nameLength) return BadReason::PairingBroken;
  const uint16_t extraLength = LocalHeaderView(bytes).ExtraLength();
  // Most local headers have no extra field: nothing more to read.
  if (extraLength != 0) {
    const uint32_t whole = headerAndName + extraLength;
    if (const uint8_t* held = file.HeldAt(position, whole)) {
      bytes = held;
    } else {
      // The fixed part and name go on in the buffer, the extra field read behind them.
      if (bytes != buffer.data()) {
        buffer.resize(headerAndName);
        std::memcpy(buffer.data(), bytes, headerAndName);
      }
      buffer.resize(whole);
      if (!ReadWhole(file, position + headerAndName, buffer.data() + headerAndName, extraLength)) {
        return BadReason::CutShort;
      }
      bytes = buffer.data();
    }
  }
  const LocalHeaderView localHeader(bytes);
  const uint8_t* localName = bytes + LocalHeaderSize;
  const uint8_t* centralName = central + CentralHeaderSize;
  const bool descriptor = localHeader.DataDescriptor();
  // Where the central sizes are the entry's own (no ZIP64 value stands for them) and the
  // local header holds the very fields its central header holds, as it mostly does, the two
  // agree by every rule below: the local sizes then hold no escape either, so none is taken
  // from the local extra field, and a data descriptor changes nothing that is equal.
  const bool agreeExactly = !centralHeader.CompressedSizeEscaped() &&
                            !centralHeader.UncompressedSizeEscaped() &&
                            HeadersAgree(localHeader, localName, centralHeader, centralName);
  if (!agreeExactly) {
    if (std::memcmp(localName, centralName, nameLength) != 0) return BadReason::PairingBroken;
    EntryFields local = localHeader.Compared(localName);
    const EntryFields described = centralHeader.Compared(centralName);
    uint64_t compressed = local.CompressedSize, uncompressed = local.UncompressedSize;
    ReadLocalZip64Sizes(std::span<const uint8_t>(localName + nameLength, extraLength), compressed,
                        uncompressed);
    if (descriptor && local.Crc == 0) local.Crc = described.Crc;
    auto agrees = [&](uint64_t localSize, uint64_t wideSize) {
      return localSize == wideSize ||
             (descriptor && (localSize == 0 || localSize == Zip64Escape32));
    };
    if (!agrees(compressed, wide.CompressedSize) || !agrees(uncompressed, wide.UncompressedSize)) {
      return BadReason::PairingBroken;
    }
    local.CompressedSize = described.CompressedSize;
    local.UncompressedSize = described.UncompressedSize;
    if (!EntryFieldsAgree(local, described)) return BadReason::PairingBroken;
  }
  if (wide.CompressedSize > LargestFilePosition - position) {
    return BadReason::EntryReachesDirectory;
  }
  uint64_t end = position + headerAndName + extraLength + wide.CompressedSize;
  if (descriptor) {
    end += localHeader.SizesEscaped() ? Zip64DataDescriptorSize : DataDescriptorSize;
  }
  span = {position, end};
  return BadReason::None;
}

// Where the last end-record signature starts in `tail`, or tail.size().
size_t LastEndSignature(std::span<const uint8_t> tail) {
  size_t last = tail.size();
  for (size_t i = NextEndSignature(tail, 0); i < tail.size(); i = NextEndSignature(tail, i + 1)) {
    last = i;
  }
  return last;
}

// The end records in front of the last signature in `tail` (at `last`) whose comment holds
// every later signature and, once scrubbed (in memory here, as the walk will do it in the
// file), breaks them all up: readers find such a record once its comment is clean. Nearest
// the end first.
std::vector<size_t> EndRecordsCleaningFrees(std::span<const uint8_t> tail, size_t last,
                                            bool strict) {
  std::vector<size_t> found;
  std::vector<uint8_t> cleaned;
  for (size_t at = NextEndSignature(tail, 0); at < last; at = NextEndSignature(tail, at + 1)) {
    if (tail.size() - at < EndRecordSize) break;
    // Only signatures inside the comment can be broken up by its cleaning.
    const size_t comment = at + EndRecordSize;
    const size_t commentEnd = std::min<size_t>(
        comment + RecordView(&tail[at])[EndRecord::ZipFileCommentLength], tail.size());
    if (NextEndSignature(tail, at + 1) < comment || last >= commentEnd) continue;
    cleaned.assign(tail.begin() + static_cast<ptrdiff_t>(at), tail.end());
    CommentOutcome outcome = CommentOutcome::NoneRemoved;
    ScrubCarry carry;
    StrictCarries strictCarries;
    for (size_t chunk = EndRecordSize; chunk < commentEnd - at; chunk += ChunkSize) {
      const size_t n = std::min<size_t>(ChunkSize, commentEnd - at - chunk);
      const std::span<uint8_t> piece(cleaned.data() + chunk, n);
      if (strict) {
        ScrubChunkStrictly(piece, outcome, carry, strictCarries);
      } else {
        ScrubChunk(piece, outcome, carry);
      }
    }
    if (NextEndSignature(cleaned, 1) == cleaned.size()) found.push_back(at);
  }
  std::reverse(found.begin(), found.end());
  return found;
}

// 7-Zip finds an archive by the first marker in the file: the first "PK" at which its
// test IsArc_Zip (CPP/7zip/Archive/Zip/ZipIn.cpp lines 393-546 at 5e96a82) answers yes,
// searched from the file's first byte (FindMarker, lines 617-762). The answers below are
// that test's, in its order.
enum class MarkerTest { No, Yes, NeedMore };

constexpr ZipSignature SpanSig = 0x08074B50;    // a split archive's first four bytes
constexpr ZipSignature NoSpanSig = 0x30304B50;  // "PK00", the same for one segment
constexpr uint64_t Zip64EndMainSize = 44;       // the ZIP64 end record behind its size field

MarkerTest TestMarker(const uint8_t* record, size_t size) {
  if (size < 8) return MarkerTest::NeedMore;
  if (record[0] != 'P') return MarkerTest::No;
  if (Le32(record) == NoSpanSig || Le32(record) == SpanSig) {
    record += SignatureSize;
    size -= SignatureSize;
  }
  const ZipSignature sig = Le32(record);
  if (sig == Zip64EndSig) {
    if (size < Zip64EndRecordSize) return MarkerTest::NeedMore;
    const RecordView zip64End(record);
    const uint64_t recordSize = zip64End[Zip64EndRecord::SizeOfZip64EndRecord];
    if (recordSize < Zip64EndMainSize || recordSize > Zip64EndMainSize + (1 << 20)) {
      return MarkerTest::No;
    }
    // Only a record of an empty archive is a marker.
    const bool empty = zip64End[Zip64EndRecord::NumberOfThisDisk] == 0 &&
                       zip64End[Zip64EndRecord::DiskWithCentralDirectory] == 0 &&
                       zip64End[Zip64EndRecord::EntriesOnThisDisk] == 0 &&
                       zip64End[Zip64EndRecord::TotalEntries] == 0 &&
                       zip64End[Zip64EndRecord::CentralDirectorySize] == 0 &&
                       zip64End[Zip64EndRecord::CentralDirectoryOffset] == 0;
    return empty ? MarkerTest::Yes : MarkerTest::No;
  }
  if (sig == EndOfCentralSig) {
    if (size < EndRecordSize) return MarkerTest::NeedMore;
    const EndRecordFields end = ParseEndRecord(record + SignatureSize);
    const bool empty = end.ThisDisk == 0 && end.DirectoryDisk == 0 && end.EntriesOnDisk == 0 &&
                       end.Entries == 0 && end.DirectorySize == 0 && end.DirectoryOffset == 0;
    return empty ? MarkerTest::Yes : MarkerTest::No;
  }
  if (sig != LocalHeaderSig) return MarkerTest::No;
  if (size < LocalHeaderSize) return MarkerTest::NeedMore;
  if (std::all_of(record + SignatureSize, record + LocalHeaderSize,
                  [](uint8_t b) { return b == 0; })) {
    return MarkerTest::NeedMore;
  }
  const RecordView header(record);
  const size_t nameSize = header[LocalHeader::FileNameLength];
  size_t extraSize = header[LocalHeader::ExtraFieldLength];
  // Zeros may end the name, but nothing else may follow them.
  const uint8_t* name = record + LocalHeaderSize;
  const size_t inView = std::min(size - LocalHeaderSize, nameSize);
  const uint8_t* zero = std::find(name, name + inView, 0);
  if (std::any_of(zero, name + inView, [](uint8_t b) { return b != 0; })) return MarkerTest::No;
  const size_t extraOffset = LocalHeaderSize + nameSize;
  if (size < extraOffset) return MarkerTest::NeedMore;
  const uint8_t* block = record + extraOffset;
  size -= extraOffset;
  while (extraSize != 0) {
    if (extraSize < ExtraBlockHeaderSize) return MarkerTest::Yes;
    if (size < ExtraBlockHeaderSize) return MarkerTest::NeedMore;
    const size_t dataSize = Le16(block + 2);
    size -= ExtraBlockHeaderSize;
    extraSize -= ExtraBlockHeaderSize;
    block += ExtraBlockHeaderSize;
    if (dataSize > extraSize) {
      return nameSize == 0 || nameSize > (1 << 9) || extraSize > (1 << 9) ? MarkerTest::No
                                                                          : MarkerTest::Yes;
    }
    if (dataSize > size) return MarkerTest::NeedMore;
    size -= dataSize;
    extraSize -= dataSize;
    block += dataSize;
  }
  return MarkerTest::Yes;
}

// Where the first marker 7-Zip takes starts at or before `limit`, and in `main` where its
// main signature stands (behind a span marker, if any); false when there is none up to
// there. The test looks at up to 64 KiB from each "PK" (kCheckSize); where that is not
// enough it is taken as a marker unless the search is in its last buffer of 128 KiB.
// Only the bytes the test can look at are read: a span marker, a record's fixed part, a
// local header's name and extra field.
bool FindFirstMarker(ArchiveFile& file, uint64_t size, uint64_t limit, uint64_t& main) {
  constexpr uint64_t CheckSize = uint64_t{1} << 16;
  constexpr uint64_t LastBuffer = uint64_t{1} << 17;
  constexpr size_t Scan = 4096;
  constexpr size_t FixedPart = 2 * SignatureSize + Zip64EndRecordSize;
  uint8_t scanned[Scan + 1];
  std::vector<uint8_t> candidate;
  for (uint64_t from = 0; from <= limit && from < size; from += Scan) {
    const size_t got = static_cast<size_t>(std::min<uint64_t>(size - from, Scan + 1));
    if (!ReadWhole(file, from, scanned, got)) return false;
    const size_t starts = static_cast<size_t>(std::min<uint64_t>(Scan, limit - from + 1));
    for (size_t i = 0; i < starts && i + 1 < got; ++i) {
      if (scanned[i] != 'P' || scanned[i + 1] != 'K') continue;
      const uint64_t at = from + i;
      const uint64_t rem = std::min(CheckSize, size - at);
      candidate.resize(static_cast<size_t>(std::min<uint64_t>(rem, FixedPart)));
      if (!ReadWhole(file, at, candidate.data(), candidate.size())) return false;
      const size_t lead =
          candidate.size() >= 2 * SignatureSize &&
                  (Le32(candidate.data()) == NoSpanSig || Le32(candidate.data()) == SpanSig)
              ? SignatureSize
              : 0;
      if (candidate.size() >= lead + LocalHeaderSize &&
          Le32(candidate.data() + lead) == LocalHeaderSig) {
        const RecordView header(candidate.data() + lead);
        const uint64_t whole = lead + LocalHeaderSize +
                               uint64_t{header[LocalHeader::FileNameLength]} +
                               header[LocalHeader::ExtraFieldLength];
        const size_t had = candidate.size();
        candidate.resize(static_cast<size_t>(std::min(rem, std::max<uint64_t>(whole, had))));
        if (!ReadWhole(file, at + had, candidate.data() + had, candidate.size() - had))
          return false;
      }
      MarkerTest test = TestMarker(candidate.data(), candidate.size());
      if (test == MarkerTest::NeedMore && size - at < LastBuffer) test = MarkerTest::No;
      if (test == MarkerTest::No) continue;
      if (rem < SignatureSize) return false;
      main = at + lead;
      return true;
    }
  }
  return false;
}

// True when 7-Zip keeps the directory the end record names. It does so only when its
// first marker is the archive's first local header and a central header of disk 0 that
// points at it agrees with it (ReadHeaders, ZipIn.cpp lines 2660-2735: FindItem and
// AreItemsEqual); CheckEntries has compared every entry at least as strictly. Otherwise
// it walks the local headers from the marker (ReadLocals, lines 2084-2159), which reach
// this directory only from that same header, so no other case is left to accept. An
// empty archive's marker is its own end record (or ZIP64 end record): an empty end
// record anywhere in front is an archive of its own to 7-Zip, comment and all (lines
// 2638-2657).
bool SevenZipKeepsDirectory(ArchiveFile& file, const ArchiveDirectory& directory,
                            uint64_t firstLocal) {
  const uint64_t expected = directory.Entries != 0 ? firstLocal : directory.End;
  uint64_t main = 0;
  return FindFirstMarker(file, directory.FileSize, expected, main) && main == expected;
}

}  // namespace

namespace {

// Reads the file's last bytes into `tail` as ReadArchiveTail does; where the read window holds
// them all, they are copied from there without a read.
bool ReadTail(ArchiveFile& file, uint64_t size, ArchiveTail& tail) {
  const uint64_t start = size - std::min<uint64_t>(size, EndRecordAndLocatorSearchSpan);
  const uint8_t* held = file.HeldAt(start, static_cast<uint32_t>(size - start));
  if (held == nullptr || size == start) return ReadArchiveTail(file, size, tail);
  tail.Start = start;
  tail.Bytes.assign(held, held + (size - start));
  tail.Writes = file.Writes();
  return true;
}

}  // namespace

bool FindArchiveSize(ArchiveFile& file, uint64_t& size) {
  size = file.SizeAtOpen();
  return size <= LargestFilePosition;
}

namespace {

// Whether a ZIP64 locator signature in front of an end record is followed to the ZIP64
// end record, or the end record is read past it as if it stood alone.
enum class LocatorUse { Follow, ReadPast };

// Takes the end record at `found` in the file's last bytes `tail`, which start at
// `tailStart`, and finds the directory it describes into `directory` (whose FileSize is set),
// following a ZIP64 locator in front of it as `locatorUse` says; gives the reason where
// anything disagrees. `bytes` are the archive's, its tail in memory; `lone` where the file's
// last bytes hold no other end-record signature.
BadReason DescribeDirectory(ArchiveFile& file, ArchiveBytes& bytes, std::span<const uint8_t> tail,
                            uint64_t tailStart, size_t found, LocatorUse locatorUse, bool lone,
                            ArchiveDirectory& directory) {
  if (tail.size() - found < EndRecordSize) return BadReason::CutShort;
  const EndRecordFields end = ParseEndRecord(&tail[found + SignatureSize]);
  directory.EndRecord = tailStart + found;
  directory.CommentLength = end.CommentLength;
  directory.LoneEndSignature = lone;

  uint64_t thisDisk = end.ThisDisk, directoryDisk = end.DirectoryDisk;
  uint64_t entriesOnDisk = end.EntriesOnDisk, entries = end.Entries;
  uint64_t directorySize = end.DirectorySize, directoryOffset = end.DirectoryOffset;
  uint64_t directoryEnd = directory.EndRecord;
  uint64_t zip64End = 0, locatorPoints = 0;

  const bool locatorSignature = Zip64LocatorBefore(bytes, directory.EndRecord);
  if (locatorSignature && locatorUse == LocatorUse::Follow) {
    const uint64_t locatorAt = directory.EndRecord - Zip64LocatorDistance;
    uint8_t locatorBytes[Zip64LocatorSize];
    if (!ReadWhole(bytes, locatorAt, locatorBytes, sizeof locatorBytes)) return BadReason::CutShort;
    const RecordView locator(locatorBytes);
    // The ZIP64 end record disk 0, on one disk in all.
    // Info-ZIP follows a locator only where the end record's disk is the last of the
    // locator's total (unzip process.c, find_ecrec64, line 1282 at 0b82c20), so a total of
    // 0, which 7-Zip takes as 1 (ZipIn.cpp line 1786), sends the two to different places.
    if (locator[Zip64Locator::DiskWithZip64EndRecord] != 0 ||
        locator[Zip64Locator::TotalNumberOfDisks] != 1) {
      return BadReason::Zip64RecordsBroken;
    }
    locatorPoints = locator[Zip64Locator::Zip64EndRecordOffset];
    // The ZIP64 end record stands directly in front of the locator, without any
    // extensible data, and the locator points at it.
    if (locatorAt < Zip64EndRecordSize) return BadReason::Zip64RecordsBroken;
    zip64End = locatorAt - Zip64EndRecordSize;
    uint8_t zip64Bytes[Zip64EndRecordSize];
    if (!ReadWhole(bytes, zip64End, zip64Bytes, sizeof zip64Bytes)) return BadReason::CutShort;
    const RecordView zip64(zip64Bytes);
    if (Le32(zip64Bytes) != Zip64EndSig ||
        zip64[Zip64EndRecord::SizeOfZip64EndRecord] != Zip64EndSizeField) {
      return BadReason::Zip64RecordsBroken;
    }
    uint64_t wideThisDisk = zip64[Zip64EndRecord::NumberOfThisDisk];
    uint64_t wideDirectoryDisk = zip64[Zip64EndRecord::DiskWithCentralDirectory];
    uint64_t wideEntriesOnDisk = zip64[Zip64EndRecord::EntriesOnThisDisk];
    uint64_t wideEntries = zip64[Zip64EndRecord::TotalEntries];
    uint64_t wideSize = zip64[Zip64EndRecord::CentralDirectorySize];
    uint64_t wideOffset = zip64[Zip64EndRecord::CentralDirectoryOffset];
    if (!Agrees(thisDisk, Zip64Escape16, wideThisDisk) ||
        !Agrees(directoryDisk, Zip64Escape16, wideDirectoryDisk) ||
        !Agrees(entriesOnDisk, Zip64Escape16, wideEntriesOnDisk) ||
        !Agrees(entries, Zip64Escape16, wideEntries) ||
        !Agrees(directorySize, Zip64Escape32, wideSize) ||
        !Agrees(directoryOffset, Zip64Escape32, wideOffset)) {
      return BadReason::Zip64RecordsBroken;
    }
    thisDisk = wideThisDisk;
    directoryDisk = wideDirectoryDisk;
    entriesOnDisk = wideEntriesOnDisk;
    entries = wideEntries;
    directorySize = wideSize;
    directoryOffset = wideOffset;
    directoryEnd = zip64End;
    directory.Zip64 = true;
  }

  if (thisDisk != 0 || directoryDisk != 0) return BadReason::OtherDisk;
  if (entriesOnDisk != entries) return BadReason::EndRecordMismatch;
  if (directorySize > directoryEnd) return BadReason::DirectoryOutsideFile;
  directory.Start = directoryEnd - directorySize;
  directory.End = directoryEnd;
  if (directoryOffset > directory.Start)
    return BadReason::DirectoryOutsideFile;  // a prefix would be negative
  // A locator signature read past stands in the directory's last header, where cleaning
  // may break it up; FinishWalkFromEnd calls the archive bad where it still stands.
  if (locatorSignature && locatorUse == LocatorUse::ReadPast &&
      directory.Start > directory.EndRecord - Zip64LocatorDistance) {
    return BadReason::Zip64LocatorInFront;
  }
  directory.Prefix = directory.Start - directoryOffset;
  directory.Entries = entries;
  if (directory.Zip64 &&
      (locatorPoints > zip64End || locatorPoints + directory.Prefix != zip64End)) {
    return BadReason::Zip64RecordsBroken;
  }
  // A reader that adds no prefix looks for the directory, and the ZIP64 end record, at the
  // offsets as they are recorded; nothing readable may stand there.
  if (directory.Prefix != 0) {
    if (directorySize != 0 && SignatureAt(file, directoryOffset, CentralHeaderSig))
      return BadReason::ReadableWithoutPrefix;
    if (directory.Zip64 && SignatureAt(file, locatorPoints, Zip64EndSig))
      return BadReason::ReadableWithoutPrefix;
  }
  // Cleaning changes nothing in front of the directory, so another end record there that
  // libzip could read makes the archive bad before a byte is written. One in a comment is
  // weighed once the comments are clean, by FinishWalkFromEnd.
  // Without another signature there is no other record to weigh.
  if (!lone && OtherReadableEndRecord(bytes, directory.EndRecord, directory.Start)) {
    return BadReason::OtherReadableEndRecord;
  }
  return BadReason::None;
}

}  // namespace

BadReason FindDirectory(ArchiveFile& file, ArchiveDirectory& directory, ArchiveTail& last,
                        VisitPlan* plan) {
  directory = ArchiveDirectory();
  if (!FindArchiveSize(file, directory.FileSize)) return BadReason::TooLarge;
  const uint64_t size = directory.FileSize;
  // An archive a little larger than a window's straight-on fill, which the read window can
  // still hold whole, comes in whole with one read, which then serves its last bytes, the
  // directory and the local headers alike (a smaller one comes in whole as its last bytes).
  if (size > ReadWindowSize && size <= ReadWindowCapacity) {
    file.HoldInWindow(0, static_cast<uint32_t>(size));
  }
  // One read brings in all the rules look at in the file's last bytes: the end record
  // readers take, other end records and a ZIP64 locator in front of any of them.
  if (!ReadTail(file, size, last)) return BadReason::CutShort;
  TailBytes bytes(file, last, size);
  const uint64_t tailStart = size - std::min<uint64_t>(size, EndRecordSearchSpan);
  const std::span<const uint8_t> tail =
      std::span<const uint8_t>(last.Bytes).subspan(static_cast<size_t>(tailStart - last.Start));
  // The last signature is the record readers find. Only where it describes no archive
  // whose entries check out is an earlier record weighed, one whose cleaned comment no
  // longer holds the last: readers find that one afterwards. Once cleaned, that earlier
  // record is the last one, so a second run takes it at once.
  //
  // A ZIP64 locator signature in front of a record is followed. Only where what it leads
  // to does not check out is the record read without it: the signature may then be text
  // in the last header's comment, which cleaning breaks up, as the forward walk finds.
  //
  // Where none checks out, the reason is the first that the last record, read as readers
  // first read it, gave.
  const ArchiveDirectory sized = directory;
  BadReason first = BadReason::None;
  // One look over the last bytes finds whether they hold one end-record signature alone,
  // as they mostly do: that one is the last, the only record taken, and no other record
  // needs weighing.
  const std::span<const uint8_t> all(last.Bytes);
  const size_t loneSignature = LoneEndSignature(all);
  const bool lone = loneSignature < all.size();
  const size_t tailOffset = static_cast<size_t>(tailStart - last.Start);
  auto take = [&](size_t found) {
    const bool locator = Zip64LocatorBefore(bytes, tailStart + found);
    for (LocatorUse locatorUse : {LocatorUse::Follow, LocatorUse::ReadPast}) {
      if (locatorUse == LocatorUse::ReadPast && !locator) break;
      directory = sized;
      uint64_t firstLocal = 0;
      BadReason reason =
          DescribeDirectory(file, bytes, tail, tailStart, found, locatorUse, lone, directory);
      if (reason == BadReason::None)
        reason = CheckEntries(file, directory, firstLocal, plan, &last);
      if (reason == BadReason::None && !SevenZipKeepsDirectory(file, directory, firstLocal)) {
        reason = BadReason::OtherFirstMarker;
      }
      if (reason == BadReason::None) return true;
      if (first == BadReason::None) first = reason;
    }
    return false;
  };
  const size_t found = !lone                         ? LastEndSignature(tail)
                       : loneSignature >= tailOffset ? loneSignature - tailOffset
                                                     : tail.size();
  if (found == tail.size()) return BadReason::NoEndRecord;
  if (take(found)) return BadReason::None;
  // Signatures in file comments in front of the real record may look like such a record
  // too (one whose comment would hold the rest of the file, an empty archive that any
  // prefix makes readable): the real record's comment lies behind them all, so the one
  // nearest the end that describes an archive counts.
  for (size_t earlier : EndRecordsCleaningFrees(tail, found, file.Switches().StrictCleaning)) {
    if (take(earlier)) return BadReason::None;
  }
  return first;
}

namespace {

// The spans of an archive's entries, in the order of their central headers, checked for
// overlaps as they come. Mostly they come in the order of their local headers: each then
// only needs to start behind the end of the one before, and none is kept. Where one starts
// in front of the one before, they are gathered and sorted; the check of the directory then
// starts over gathering them all (OutOfOrder tells), so that an archive that keeps them in
// order needs no memory for them.
class EntrySpans {
 public:
  explicit EntrySpans(bool gather) : gather_(gather) {}

  // Takes the next entry's span; false where it comes out of order and the spans are not
  // being gathered.
  bool Add(const Span& span) {
    if (gather_) {
      spans_.push_back(span);
      return true;
    }
    if (any_) {
      if (span.Begin < last_.Begin) return false;
      // In order of their starts, each one only needs to start behind the end of the one
      // before, as after a sort.
      if (span.Begin < last_.End) overlap_ = true;
    } else {
      any_ = true;
      first_ = span.Begin;
    }
    last_ = span;
    return true;
  }

  // Whether any two entries overlap; `first` becomes the first local header's position
  // where there is an entry.
  bool Overlap(uint64_t& first) {
    if (!gather_) {
      if (any_) first = first_;
      return overlap_;
    }
    std::sort(spans_.begin(), spans_.end(),
              [](const Span& a, const Span& b) { return a.Begin < b.Begin; });
    if (!spans_.empty()) first = spans_.front().Begin;
    for (size_t i = 1; i < spans_.size(); ++i) {
      if (spans_[i].Begin < spans_[i - 1].End) return true;
    }
    return false;
  }

 private:
  bool gather_;
  std::vector<Span> spans_;
  bool any_ = false;
  bool overlap_ = false;
  uint64_t first_ = 0;
  Span last_{0, 0};
};

// CheckEntries with the spans taken by `spans`; OutOfOrder where they cannot take one.
enum class EntriesChecked { Done, OutOfOrder };

EntriesChecked CheckEntriesWith(ArchiveFile& file, const ArchiveDirectory& directory,
                                EntrySpans& spans, uint64_t& firstLocal, VisitPlan* plan,
                                const ArchiveTail* tail, BadReason& reason) {
  firstLocal = directory.Start;
  reason = BadReason::None;
  if (plan != nullptr) plan->Clear();
  bool planning = plan != nullptr;
  uint64_t plain = 0;
  DirectoryReader headers(file, directory.End, tail);
  std::vector<uint8_t> local;
  uint64_t count = 0;
  auto bad = [&](BadReason why) {
    reason = why;
    return EntriesChecked::Done;
  };
  for (uint64_t at = directory.Start; at < directory.End;) {
    const uint8_t* fixed = headers.At(at, CentralHeaderSize);
    if (fixed == nullptr) return bad(BadReason::HeaderOutsideDirectory);
    if (!CentralHeaderView::HeldAt(fixed, CentralHeaderSize)) return bad(BadReason::NoSignature);
    const CentralHeaderView fixedPart(fixed);
    const uint64_t headerSize = fixedPart.WholeSize();
    // The whole header, comment included, lies inside the directory.
    if (directory.End - at < headerSize) return bad(BadReason::HeaderOutsideDirectory);
    const uint16_t nameLength = fixedPart.NameLength();
    const uint16_t extraLength = fixedPart.ExtraLength();
    const uint8_t* central = headers.At(at, CentralHeaderSize + nameLength + extraLength);
    if (central == nullptr) return bad(BadReason::HeaderOutsideDirectory);
    const CentralHeaderView header(central);
    WideValues wide{header.CompressedSize(), header.UncompressedSize(), header.LocalOffset()};
    const uint8_t* extra = central + CentralHeaderSize + nameLength;
    if (BadReason why = ReadZip64Extra(header, extra, extraLength, wide); why != BadReason::None) {
      return bad(why);
    }
    ++count;
    // One disk: 7-Zip pairs a local header with a central header of its own disk only
    // (FindItem, ZipIn.cpp line 2022), so any other number hides the entry from the pairing.
    if (header.Disk() != 0) return bad(BadReason::OtherDisk);
    if (wide.LocalOffset >= directory.Start - directory.Prefix) {
      return bad(BadReason::EntryReachesDirectory);
    }
    Span span;
    if (BadReason why =
            CheckLocalHeader(file, wide.LocalOffset + directory.Prefix, central, wide, local, span);
        why != BadReason::None) {
      return bad(why);
    }
    // Entries lie in front of the directory.
    if (span.End > directory.Start) return bad(BadReason::EntryReachesDirectory);
    if (!spans.Add(span)) return EntriesChecked::OutOfOrder;
    if (planning) {
      // Plain as the walks' fast loops take headers in: nothing behind the name, no
      // attribute bit to clear.
      if (header.NameOnly() && !header.AttributesToClear(plan->Clearable)) {
        ++plain;
        if (NameUnsafe(plan->StrictNames, central + CentralHeaderSize, nameLength)) {
          plan->NameUnsafe = true;
        }
      } else if (plan->Visits.size() < VisitPlan::MostVisits) {
        plan->Visits.push_back({at, plain});
        plain = 0;
      } else {
        planning = false;
        plan->End = at;
        plan->PlainBeforeEnd = plain;
      }
    }
    at += headerSize;
  }
  if (planning) {
    plan->End = directory.End;
    plan->PlainBeforeEnd = plain;
  }
  if (count != directory.Entries) return bad(BadReason::EndRecordMismatch);
  if (spans.Overlap(firstLocal)) return bad(BadReason::EntriesOverlap);
  return EntriesChecked::Done;
}

}  // namespace

BadReason CheckEntries(ArchiveFile& file, const ArchiveDirectory& directory, uint64_t& firstLocal,
                       VisitPlan* plan, const ArchiveTail* tail) {
  BadReason reason = BadReason::None;
  {
    EntrySpans inOrder(false);
    if (CheckEntriesWith(file, directory, inOrder, firstLocal, plan, tail, reason) ==
        EntriesChecked::Done) {
      return reason;
    }
  }
  EntrySpans gathered(true);
  CheckEntriesWith(file, directory, gathered, firstLocal, plan, tail, reason);
  return reason;
}

void ReaderWalkState::Restart() {
  auto bytes = std::move(Tail.Bytes);
  std::vector<VisitPlan::Visit> visits = std::move(Plan.Visits);
  *this = ReaderWalkState();
  bytes.clear();
  Tail.Bytes = std::move(bytes);
  visits.clear();
  Plan.Visits = std::move(visits);
}

void WalkFromEndToNextComment(ArchiveFile& file, ReaderWalkState& reader, WalkState& state,
                              const SwitchSet& switches) {
  state.CommentLength = 0;
  ArchiveDirectory& directory = reader.Directory;
  VisitPlan& plan = reader.Plan;
  if (!reader.Checked) {
    reader.Checked = true;
    plan.Clearable = ClearableAttributes(switches);
    plan.StrictNames = state.StrictNames;
    if (BadReason reason = FindDirectory(file, directory, reader.Tail, &plan);
        reason != BadReason::None) {
      return state.StopBad(reason);
    }
  }
  state.ShownExtra = {};
  // Each header visited is passed as the forward walk passes it: the same attribute rule
  // and the same text from extra fields. Its pairing with local headers is not used here.
  auto visit = [&](uint64_t position) {
    file.SeekTo(position + SignatureSize);
    state.Signature = CentralHeaderSig;
    if (!PassCentralHeader(file, state, switches)) {
      state.StopBad(BadReason::CutShort);
      return false;
    }
    reader.Next = file.Position() + state.CommentLength;
    return state.CommentLength == 0 && state.ShownExtra.Empty();
  };
  // The plain headers are counted as they are met, and their names weighed.
  while (reader.NextVisit < plan.Visits.size()) {
    const VisitPlan::Visit& planned = plan.Visits[reader.NextVisit++];
    state.EntryCount += static_cast<uint32_t>(planned.PlainBefore);
    if (!visit(planned.Position)) return;
  }
  if (!reader.PlanDone) {
    reader.PlanDone = true;
    state.EntryCount += static_cast<uint32_t>(plan.PlainBeforeEnd);
    if (plan.NameUnsafe) state.NameHoldsEsc = true;
    reader.Next = plan.End;
  }
  // Past what the plan holds, every header is visited.
  while (reader.Next < directory.End) {
    if (!visit(reader.Next)) return;
  }
  state.Signature = EndOfCentralSig;
  state.CommentLength = directory.CommentLength;
  file.SeekTo(directory.EndRecord + EndRecordSize);
}

BadReason FinishWalkFromEnd(ArchiveFile& file, ReaderWalkState& reader) {
  const ArchiveDirectory& directory = reader.Directory;
  // Cleaning may have formed an end-record signature in a comment, or left or formed a
  // locator signature in front of a record read without one: after any write the file's
  // last bytes are read again, once.
  const bool written = file.Writes() != reader.Tail.Writes || reader.Tail.Bytes.empty();
  if (written) {
    if (!ReadArchiveTail(file, directory.FileSize, reader.Tail)) return BadReason::CutShort;
  }
  TailBytes bytes(file, reader.Tail, directory.FileSize);
  if (!CommentWithinFile(directory.EndRecord, directory.CommentLength, directory.FileSize)) {
    return BadReason::CommentOutsideFile;
  }
  if (!directory.Zip64 && Zip64LocatorBefore(bytes, directory.EndRecord)) {
    return BadReason::Zip64LocatorInFront;
  }
  // Where nothing was written since FindDirectory found the record's signature alone in
  // the file's last bytes, none stands after it or anywhere there.
  if (!written && directory.LoneEndSignature) return BadReason::None;
  if (EndSignatureAfter(bytes, directory.EndRecord)) return BadReason::EndSignatureAfter;
  if (OtherReadableEndRecord(bytes, directory.EndRecord)) return BadReason::OtherReadableEndRecord;
  return BadReason::None;
}

}  // namespace pelmorix
