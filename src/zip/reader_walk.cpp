#include "zip/reader_walk.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "zip/attributes.h"
#include "zip/le.h"

namespace pelmorix {
namespace {

// Guarded positions are 32-bit and this one lies past the end of any archive they reach.
constexpr uint64_t LargestPosition = 0xFFFFFFFF;

constexpr uint32_t EndRecordSize = 22;
constexpr uint32_t LocatorSize = 20;
constexpr uint32_t Zip64EndSize = 56;
constexpr uint64_t Zip64EndSizeField =
    Zip64EndSize - 12;  // the record's size counts from offset 12
constexpr uint32_t CentralFixedSize = 46;
constexpr uint32_t LocalFixedSize = 30;
constexpr ZipSignature Zip64LocatorSig = 0x07064B50;
constexpr ZipSignature Zip64EndSig = 0x06064B50;
constexpr uint16_t Escape16 = 0xFFFF;
constexpr uint32_t Escape32 = 0xFFFFFFFF;
constexpr uint16_t Zip64ExtraId = 0x0001;
constexpr uint16_t DataDescriptorFlag = 1 << 3;
constexpr uint16_t Utf8NameFlag = 1 << 11;
constexpr uint16_t DeflateOptionFlags = (1 << 1) | (1 << 2);
constexpr uint16_t DeflateMethod = 8;
// A data descriptor holds at least a CRC-32 and two sizes (its signature is optional), of 4
// bytes each, or of 8 where the entry has ZIP64 sizes.
constexpr uint32_t DescriptorSize = 12;
constexpr uint32_t Zip64DescriptorSize = 20;

uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | (uint64_t{Le32(p + 4)} << 32); }

// Reads exactly `count` bytes at `position`; false when the archive ends sooner.
bool ReadAt(ArchiveFile& file, uint64_t position, uint8_t* buffer, uint64_t count) {
  if (position > LargestPosition || count > LargestPosition - position) return false;
  SeekTo(file, static_cast<uint32_t>(position));
  for (uint64_t done = 0; done < count;) {
    // One read serves at most one window's worth.
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count - done, ReadWindowSize));
    uint32_t got = ReadBlock(file, buffer + done, piece);
    if (got < piece) return false;
    done += got;
  }
  return true;
}

bool SignatureAt(ArchiveFile& file, uint64_t position, ZipSignature signature) {
  uint8_t bytes[4];
  return ReadAt(file, position, bytes, sizeof bytes) && Le32(bytes) == signature;
}

// A 32-bit field beside its ZIP64 value holds either the same value or its escape.
bool Agrees(uint64_t narrow, uint64_t escape, uint64_t wide) {
  return narrow == escape || narrow == wide;
}

// The central directory read ahead window by window into a buffer of its own, so that the
// local headers read in between do not make the guarded window read it again.
class DirectoryReader {
 public:
  DirectoryReader(ArchiveFile& file, uint64_t end) : file_(file), end_(end) {}

  // Bytes [position, position + count) of the directory, or nullptr when they run past its
  // end; positions only ever move forward. Valid until the next call.
  const uint8_t* At(uint64_t position, uint64_t count) {
    if (position < start_ || position > end_ || count > end_ - position) return nullptr;
    uint64_t have = start_ + bytes_.size();
    if (position + count <= have) return bytes_.data() + (position - start_);
    if (position >= have) {
      bytes_.clear();
      have = position;
    } else {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(position - start_));
    }
    start_ = position;
    uint64_t want = std::min(end_, std::max(position + count, have + ReadWindowSize));
    size_t kept = bytes_.size();
    bytes_.resize(static_cast<size_t>(want - start_));
    if (!ReadAt(file_, have, bytes_.data() + kept, want - have)) return nullptr;
    return bytes_.data();
  }

 private:
  ArchiveFile& file_;
  uint64_t end_;
  uint64_t start_ = 0;
  std::vector<uint8_t> bytes_;
};

// Bytes [Begin, End) of the file that one entry takes up.
struct Span {
  uint64_t Begin;
  uint64_t End;
};

// A central header's fields the walk uses, with its ZIP64 values where it has them.
struct CentralFields {
  uint16_t VersionNeeded, Flags, Method, Time, Date;
  uint32_t Crc, CompressedSize, UncompressedSize;
  uint16_t NameLength, ExtraLength, CommentLength;
  uint64_t WideCompressedSize, WideUncompressedSize, LocalOffset;
};

// Takes the ZIP64 values of the escaped fields from the extra field's subfield 0x0001, in
// the order uncompressed size, compressed size, offset. A size or an offset the walk relies
// on that the subfield does not hold makes the header bad; without any such subfield the
// 32-bit values stand as they are.
bool ReadZip64Extra(const uint8_t* extra, uint16_t length, CentralFields& f) {
  bool needed = f.CompressedSize == Escape32 || f.LocalOffset == Escape32;
  if (!needed && f.UncompressedSize != Escape32) return true;
  for (uint32_t at = 0; at + 4 <= length;) {
    uint16_t id = Le16(extra + at);
    uint32_t size = std::min<uint32_t>(Le16(extra + at + 2), length - at - 4);
    const uint8_t* data = extra + at + 4;
    if (id == Zip64ExtraId) {
      uint32_t used = 0;
      auto take = [&](uint64_t& value) {
        if (used + 8 > size) return false;
        value = Le64(data + used);
        used += 8;
        return true;
      };
      if (f.UncompressedSize == Escape32 && !take(f.WideUncompressedSize)) return !needed;
      if (f.CompressedSize == Escape32 && !take(f.WideCompressedSize)) return false;
      if (f.LocalOffset == Escape32 && !take(f.LocalOffset)) return false;
      return true;
    }
    at += 4 + size;
  }
  return true;
}

// A local header's size field agrees with the central one when it is equal, holds the
// ZIP64 escape (its value then stands in the local extra field, which is not read), or is
// 0 where a data descriptor follows the data.
bool SizeAgrees(uint32_t local, uint32_t central, uint64_t wide, bool descriptor) {
  return local == central || local == wide || local == Escape32 || (descriptor && local == 0);
}

// Reads the local header at `position` and compares it with its central header as readers
// do; gives the bytes the entry takes up, or false.
bool CheckLocalHeader(ArchiveFile& file, uint64_t position, const CentralFields& c,
                      const uint8_t* centralName, std::vector<uint8_t>& buffer, Span& span) {
  buffer.resize(LocalFixedSize + c.NameLength);
  if (!ReadAt(file, position, buffer.data(), buffer.size())) return false;
  const uint8_t* h = buffer.data();
  if (Le32(h) != LocalHeaderSig) return false;
  uint16_t flags = Le16(h + 6);
  uint32_t crc = Le32(h + 14), compressed = Le32(h + 18), uncompressed = Le32(h + 22);
  uint16_t nameLength = Le16(h + 26), extraLength = Le16(h + 28);
  if (nameLength != c.NameLength ||
      std::memcmp(h + LocalFixedSize, centralName, c.NameLength) != 0) {
    return false;
  }
  bool ascii =
      std::all_of(centralName, centralName + c.NameLength, [](uint8_t b) { return b < 0x80; });
  uint16_t ignored = 0;
  if (ascii) ignored |= Utf8NameFlag;
  if (c.Method == DeflateMethod) ignored |= DeflateOptionFlags;
  bool descriptor = (flags & DataDescriptorFlag) != 0;
  if (Le16(h + 4) > c.VersionNeeded || (flags & ~ignored) != (c.Flags & ~ignored) ||
      Le16(h + 8) != c.Method || Le16(h + 10) != c.Time || Le16(h + 12) != c.Date ||
      !(crc == c.Crc || (descriptor && crc == 0)) ||
      !SizeAgrees(compressed, c.CompressedSize, c.WideCompressedSize, descriptor) ||
      !SizeAgrees(uncompressed, c.UncompressedSize, c.WideUncompressedSize, descriptor)) {
    return false;
  }
  uint64_t end = position + LocalFixedSize + nameLength + extraLength;
  if (c.WideCompressedSize > LargestPosition) return false;
  end += c.WideCompressedSize;
  if (descriptor) {
    end +=
        (compressed == Escape32 || uncompressed == Escape32) ? Zip64DescriptorSize : DescriptorSize;
  }
  span = {position, end};
  return true;
}

}  // namespace

bool FindArchiveSize(ArchiveFile& file, uint64_t& size) {
  // A read of a window's worth at p gives min(window, size - p) bytes, so the first read
  // that comes up short but not empty tells the size. The reads double their position,
  // then halve the span left, so that a small archive takes one read, which also leaves
  // the whole archive in the window.
  std::vector<uint8_t> probe(ReadWindowSize);
  uint64_t low = 0;                 // the size is at least this
  uint64_t high = LargestPosition;  // and at most this
  bool doubling = true;
  for (uint64_t at = 0;;) {
    uint32_t asked =
        static_cast<uint32_t>(std::min<uint64_t>(ReadWindowSize, LargestPosition - at));
    uint32_t got = 0;
    if (asked != 0) {
      SeekTo(file, static_cast<uint32_t>(at));
      got = ReadBlock(file, probe.data(), asked);
    }
    if (got != 0 && got < asked) {
      size = at + got;
      return true;
    }
    if (got == 0) {
      if (at <= low) {
        size = low;
        return low < LargestPosition;
      }
      high = at;
      doubling = false;
    } else {
      low = at + got;
      if (low >= LargestPosition) return false;  // 0xFFFFFFFF bytes or more
      if (low > high) high = LargestPosition;    // the file grew while it was searched
    }
    if (doubling) {
      at = std::min(high, std::max(low, 2 * at));
    } else {
      at = high - low <= ReadWindowSize ? low : low + (high - low) / 2;
    }
  }
}

bool FindDirectory(ArchiveFile& file, ArchiveDirectory& d) {
  d = ArchiveDirectory();
  if (!FindArchiveSize(file, d.FileSize)) return false;
  const uint64_t size = d.FileSize;
  const uint64_t tailStart = size - std::min<uint64_t>(size, EndRecordSearchSpan);
  std::vector<uint8_t> tail(static_cast<size_t>(size - tailStart));
  if (!ReadAt(file, tailStart, tail.data(), tail.size())) return false;
  size_t found = tail.size();
  for (size_t i = tail.size() < 4 ? 0 : tail.size() - 3; i-- > 0;) {
    if (tail[i] == 0x50 && Le32(&tail[i]) == EndOfCentralSig) {
      found = i;
      break;
    }
  }
  if (found == tail.size() || tail.size() - found < EndRecordSize) return false;
  const uint8_t* end = &tail[found];
  d.EndRecord = tailStart + found;
  d.CommentLength = Le16(end + 20);

  uint64_t thisDisk = Le16(end + 4), directoryDisk = Le16(end + 6);
  uint64_t entriesOnDisk = Le16(end + 8), entries = Le16(end + 10);
  uint64_t directorySize = Le32(end + 12), directoryOffset = Le32(end + 16);
  uint64_t directoryEnd = d.EndRecord;
  uint64_t zip64End = 0, locatorPoints = 0;

  if (d.EndRecord >= LocatorSize && SignatureAt(file, d.EndRecord - LocatorSize, Zip64LocatorSig)) {
    uint8_t locator[LocatorSize];
    if (!ReadAt(file, d.EndRecord - LocatorSize, locator, sizeof locator)) return false;
    // The ZIP64 end record disk 0, on one disk in all.
    if (Le32(locator + 4) != 0 || Le32(locator + 16) > 1) return false;
    locatorPoints = Le64(locator + 8);
    // The ZIP64 end record stands directly in front of the locator, without any
    // extensible data, and the locator points at it.
    if (d.EndRecord < LocatorSize + Zip64EndSize) return false;
    zip64End = d.EndRecord - LocatorSize - Zip64EndSize;
    uint8_t z[Zip64EndSize];
    if (!ReadAt(file, zip64End, z, sizeof z)) return false;
    if (Le32(z) != Zip64EndSig || Le64(z + 4) != Zip64EndSizeField) return false;
    uint64_t wideThisDisk = Le32(z + 16), wideDirectoryDisk = Le32(z + 20);
    uint64_t wideEntriesOnDisk = Le64(z + 24), wideEntries = Le64(z + 32);
    uint64_t wideSize = Le64(z + 40), wideOffset = Le64(z + 48);
    if (!Agrees(thisDisk, Escape16, wideThisDisk) ||
        !Agrees(directoryDisk, Escape16, wideDirectoryDisk) ||
        !Agrees(entriesOnDisk, Escape16, wideEntriesOnDisk) ||
        !Agrees(entries, Escape16, wideEntries) || !Agrees(directorySize, Escape32, wideSize) ||
        !Agrees(directoryOffset, Escape32, wideOffset)) {
      return false;
    }
    thisDisk = wideThisDisk;
    directoryDisk = wideDirectoryDisk;
    entriesOnDisk = wideEntriesOnDisk;
    entries = wideEntries;
    directorySize = wideSize;
    directoryOffset = wideOffset;
    directoryEnd = zip64End;
    d.Zip64 = true;
  }

  if (thisDisk != 0 || directoryDisk != 0 || entriesOnDisk != entries) return false;
  if (directorySize > directoryEnd) return false;
  d.Start = directoryEnd - directorySize;
  d.End = directoryEnd;
  if (directoryOffset > d.Start) return false;  // a prefix would be negative
  d.Prefix = d.Start - directoryOffset;
  d.Entries = entries;
  if (d.Zip64 && (locatorPoints > zip64End || locatorPoints + d.Prefix != zip64End)) {
    return false;
  }
  // A reader that adds no prefix looks for the directory, and the ZIP64 end record, at the
  // offsets as they are recorded; nothing readable may stand there.
  if (d.Prefix != 0) {
    if (directorySize != 0 && SignatureAt(file, directoryOffset, CentralHeaderSig)) return false;
    if (d.Zip64 && SignatureAt(file, locatorPoints, Zip64EndSig)) return false;
  }
  return true;
}

bool CheckEntries(ArchiveFile& file, const ArchiveDirectory& d) {
  DirectoryReader directory(file, d.End);
  std::vector<Span> spans;
  std::vector<uint8_t> local;
  uint64_t count = 0;
  for (uint64_t at = d.Start; at < d.End;) {
    const uint8_t* h = directory.At(at, CentralFixedSize);
    if (h == nullptr || Le32(h) != CentralHeaderSig) return false;
    CentralFields c;
    c.VersionNeeded = Le16(h + 6);
    c.Flags = Le16(h + 8);
    c.Method = Le16(h + 10);
    c.Time = Le16(h + 12);
    c.Date = Le16(h + 14);
    c.Crc = Le32(h + 16);
    c.CompressedSize = Le32(h + 20);
    c.UncompressedSize = Le32(h + 24);
    c.NameLength = Le16(h + 28);
    c.ExtraLength = Le16(h + 30);
    c.CommentLength = Le16(h + 32);
    c.WideCompressedSize = c.CompressedSize;
    c.WideUncompressedSize = c.UncompressedSize;
    c.LocalOffset = Le32(h + 42);
    const uint64_t headerSize =
        uint64_t{CentralFixedSize} + c.NameLength + c.ExtraLength + c.CommentLength;
    // The whole header, comment included, lies inside the directory.
    if (d.End - at < headerSize) return false;
    h = directory.At(at, CentralFixedSize + c.NameLength + c.ExtraLength);
    if (h == nullptr) return false;
    const uint8_t* name = h + CentralFixedSize;
    if (!ReadZip64Extra(name + c.NameLength, c.ExtraLength, c)) return false;
    ++count;
    if (c.LocalOffset >= d.Start - d.Prefix) return false;
    Span span;
    if (!CheckLocalHeader(file, c.LocalOffset + d.Prefix, c, name, local, span)) return false;
    // Entries lie in front of the directory.
    if (span.End > d.Start) return false;
    spans.push_back(span);
    at += headerSize;
  }
  if (count != d.Entries) return false;
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.Begin < b.Begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].Begin < spans[i - 1].End) return false;
  }
  return true;
}

void WalkFromEndToNextComment(ArchiveFile& file, ReaderWalkState& reader, WalkState& state,
                              const SwitchSet& switches) {
  state.CommentLength = 0;
  ArchiveDirectory& d = reader.Directory;
  if (!reader.Checked) {
    reader.Checked = true;
    if (!FindDirectory(file, d) || !CheckEntries(file, d)) {
      state.Signature = BadArchiveMark;
      return;
    }
    reader.Next = d.Start;
  }
  while (reader.Next < d.End) {
    const uint64_t at = reader.Next;
    uint8_t h[CentralFixedSize];
    if (!ReadAt(file, at, h, sizeof h)) {
      state.Signature = BadArchiveMark;
      return;
    }
    state.Signature = CentralHeaderSig;
    ++state.EntryCount;
    if (h[5] == MsDosHost) {
      uint8_t cleared = ClearedAttributes(h[38], switches);
      if (cleared != h[38]) {
        state.AttributesReset = true;
        h[38] = cleared;
        SeekTo(file, static_cast<uint32_t>(at + 38));
        WriteBlock(file, h + 38, 4);
      }
    }
    const uint64_t comment = at + CentralFixedSize + Le16(h + 28) + Le16(h + 30);
    const uint16_t commentLength = Le16(h + 32);
    reader.Next = comment + commentLength;
    if (commentLength != 0) {
      SeekTo(file, static_cast<uint32_t>(comment));
      state.CommentLength = commentLength;
      return;
    }
  }
  state.Signature = EndOfCentralSig;
  state.CommentLength = d.CommentLength;
  SeekTo(file, static_cast<uint32_t>(d.EndRecord + EndRecordSize));
}

bool FinishWalkFromEnd(ArchiveFile& file, const ReaderWalkState& reader) {
  const ArchiveDirectory& d = reader.Directory;
  const uint64_t commentStart = d.EndRecord + EndRecordSize;
  if (commentStart + d.CommentLength > d.FileSize) return false;
  // The cleaned comment must not have formed an end-record signature.
  const uint64_t from = d.EndRecord + 1;
  std::vector<uint8_t> rest(static_cast<size_t>(d.FileSize - from));
  if (!ReadAt(file, from, rest.data(), rest.size())) return false;
  for (size_t i = 0; i + 4 <= rest.size(); ++i) {
    if (rest[i] == 0x50 && Le32(&rest[i]) == EndOfCentralSig) return false;
  }
  return true;
}

}  // namespace pelmorix
