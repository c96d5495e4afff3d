#include "zip/end_record.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "zip/le.h"
#include "zip/short_bytes.h"

namespace pelmorix {

namespace {

// The end record's signature as it stands in the file, for the searches byte by byte.
constexpr uint8_t EndSignature[SignatureSize] = {0x50, 0x4B, 0x05, 0x06};
static_assert(EndOfCentralSig == 0x06054B50);

// The bytes a signature starting at a position takes up behind it.
constexpr size_t Edge = SignatureSize - 1;

// Calls `visit` with the position of every end-record signature that starts in
// [from, to), looking at the archive view by view. A visit may read elsewhere, which may
// end a view's life: the view is taken again after it.
template <typename Visit>
void ForEachEndSignature(ArchiveBytes& bytes, uint64_t from, uint64_t to, Visit visit) {
  if (from >= to) return;
  // A signature starting in a view's last three bytes ends in the next view: those bytes
  // are kept, and the next view's first three put behind them.
  uint8_t edge[2 * Edge];
  size_t kept = 0;
  // The last signature may end three bytes past `to`.
  const uint64_t end = to + Edge;
  for (uint64_t at = from; at < end;) {
    // Whole views, as a read window is filled whole: the bytes past `end` are not looked at.
    const size_t want = ArchiveBytes::ViewMost;
    std::span<const uint8_t> view = bytes.ViewAt(at, want);
    if (kept > 0) {
      const size_t more = std::min(view.size(), Edge);
      if (more > 0) std::memcpy(edge + kept, view.data(), more);  // an empty view may be null
      bool visited = false;
      for (size_t i = 0; i < kept && i + SignatureSize <= kept + more && at - kept + i < to; ++i) {
        if (std::memcmp(edge + i, EndSignature, SignatureSize) != 0) continue;
        if (!visit(at - kept + i)) return;
        visited = true;
      }
      if (visited) view = bytes.ViewAt(at, want);
    }
    // Signatures start at [0, starts): before `to`, with room for all four bytes in the view.
    size_t starts = view.size() > Edge ? view.size() - Edge : 0;
    starts = static_cast<size_t>(std::min<uint64_t>(starts, at < to ? to - at : 0));
    for (size_t i = starts > 0 ? NextEndSignature(view.first(starts + Edge), 0) : starts;
         i < starts; i = NextEndSignature(view.first(starts + Edge), i + 1)) {
      if (!visit(at + i)) return;
      view = bytes.ViewAt(at, want);
    }
    if (view.size() < want) return;  // the archive ends here
    kept = std::min(view.size(), Edge);
    std::memcpy(edge, view.data() + view.size() - kept, kept);
    at += view.size();
  }
}

}  // namespace

namespace {

// The search for the signature's last byte with memchr, each one found looked at whole:
// fastest on short spans, which are mostly headers and names, where 0x06 is rare (the other
// signatures hold none) and 0x50 is not.
size_t NextEndSignatureByLastByte(std::span<const uint8_t> bytes, size_t from) {
  const size_t starts = bytes.size() - Edge;
  for (size_t i = from; i < starts; ++i) {
    // A signature starting in [i, starts) ends in [i + Edge, bytes.size()).
    const void* p = std::memchr(&bytes[i + Edge], EndSignature[Edge], starts - i);
    if (p == nullptr) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(p) - bytes.data()) - Edge;
    if (Le32(&bytes[i]) == EndOfCentralSig) return i;
  }
  return bytes.size();
}

#if defined(__GNUC__)

// The search in blocks of 128 bytes, sixteen at a time: a position where "PK" starts is rare
// in compressed data (about one in 65,536), so a block rarely holds one, and in a block that
// does only those positions are looked at. Searching for the first byte alone, as memchr
// does, stops at every 256th byte of such data. GCC's and Clang's vector types; other
// compilers search every span by its last byte.
constexpr bool BlockSearch = true;

using short_bytes::Bytes16;
using short_bytes::Load16;
using short_bytes::Words16;

constexpr size_t Block = 128;

// The positions in [at, at + 16) where 0x50 followed by 0x4B starts, as 0xFF in a byte of
// their own (the first position in the lowest byte of the first word); reads 17 bytes.
inline Words16 PkAt(const uint8_t* at) {
  constexpr Bytes16 P = {0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50,
                         0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50};
  constexpr Bytes16 K = {0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B,
                         0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B};
  return reinterpret_cast<Words16>((Load16(at) == P) & (Load16(at + 1) == K));
}

size_t NextEndSignatureInBlocks(std::span<const uint8_t> bytes, size_t from) {
  const size_t starts = bytes.size() - Edge;
  const uint8_t* data = bytes.data();
  size_t i = from;
  for (; i + Block + 1 <= bytes.size(); i += Block) {
    const Words16 any =
        (PkAt(data + i) | PkAt(data + i + 16) | PkAt(data + i + 32) | PkAt(data + i + 48)) |
        (PkAt(data + i + 64) | PkAt(data + i + 80) | PkAt(data + i + 96) | PkAt(data + i + 112));
    if ((any[0] | any[1]) == 0) continue;
    // A block that holds one is looked at again, sixteen bytes at a time: the marks are not
    // kept for the blocks, nearly all, that hold none.
    for (size_t part = 0; part < Block; part += 16) {
      const Words16 marks = PkAt(data + i + part);
      for (size_t word = 0; word < 2; ++word) {
        // One bit a position: the lowest bit of each marked byte.
        uint64_t marked = marks[word] & 0x0101010101010101;
        while (marked != 0) {
          const size_t at = i + part + 8 * word + static_cast<size_t>(std::countr_zero(marked)) / 8;
          if (at < starts && Le32(data + at) == EndOfCentralSig) return at;
          marked &= marked - 1;
        }
      }
    }
  }
  for (; i < starts; ++i) {
    if (Le32(data + i) == EndOfCentralSig) return i;
  }
  return bytes.size();
}

#else

constexpr bool BlockSearch = false;

size_t NextEndSignatureInBlocks(std::span<const uint8_t> bytes, size_t from) {
  return NextEndSignatureByLastByte(bytes, from);
}

#endif

// Spans shorter than this are searched by their last byte.
constexpr size_t ShortSpan = 4096;

}  // namespace

size_t NextEndSignature(std::span<const uint8_t> bytes, size_t from) {
  if (bytes.size() < SignatureSize) return bytes.size();
  if (BlockSearch && from < bytes.size() && bytes.size() - from >= ShortSpan) {
    return NextEndSignatureInBlocks(bytes, from);
  }
  return NextEndSignatureByLastByte(bytes, from);
}

size_t LoneEndSignature(std::span<const uint8_t> bytes) {
  const size_t first = NextEndSignature(bytes, 0);
  if (first == bytes.size() || NextEndSignature(bytes, first + 1) != bytes.size()) {
    return bytes.size();
  }
  return first;
}

EndRecordFields ParseEndRecord(const uint8_t* afterSignature) {
  const RecordView r(afterSignature, SignatureSize);
  return {r[EndRecord::NumberOfThisDisk],     r[EndRecord::DiskWithCentralDirectory],
          r[EndRecord::EntriesOnThisDisk],    r[EndRecord::TotalEntries],
          r[EndRecord::CentralDirectorySize], r[EndRecord::CentralDirectoryOffset],
          r[EndRecord::ZipFileCommentLength]};
}

bool EndRecordDescribes(const EndRecordFields& end, uint64_t endPosition, uint64_t directoryStart,
                        uint64_t centralCount) {
  return end.ThisDisk == 0 && end.DirectoryDisk == 0 && end.Entries == centralCount &&
         end.EntriesOnDisk == centralCount && end.DirectoryOffset == directoryStart &&
         directoryStart <= endPosition && end.DirectorySize == endPosition - directoryStart;
}

bool EndSignatureAfter(ArchiveBytes& bytes, uint64_t endPosition) {
  bool found = false;
  ForEachEndSignature(bytes, endPosition + 1, bytes.Size(), [&](uint64_t) {
    found = true;
    return false;
  });
  return found;
}

bool Zip64LocatorBefore(ArchiveBytes& bytes, uint64_t endPosition) {
  return endPosition >= Zip64LocatorDistance &&
         SignatureAt(bytes, endPosition - Zip64LocatorDistance, Zip64LocatorSig);
}

bool CommentWithinFile(uint64_t endPosition, uint16_t commentLength, uint64_t fileSize) {
  return endPosition + EndRecordSize + commentLength <= fileSize;
}

namespace {

// True when an end-record signature other than the one at `endPosition` starts in
// [from, to), looking only at `bytes`, which hold the archive from `from` on.
bool OtherSignatureIn(std::span<const uint8_t> bytes, uint64_t from, uint64_t to,
                      uint64_t endPosition) {
  for (size_t i = NextEndSignature(bytes, 0); i < bytes.size() && from + i < to;
       i = NextEndSignature(bytes, i + 1)) {
    if (from + i != endPosition) return true;
  }
  return false;
}

}  // namespace

bool OtherReadableEndRecord(ArchiveBytes& bytes, uint64_t endPosition, uint64_t before) {
  const uint64_t size = bytes.Size();
  const uint64_t from =
      size > EndRecordAndLocatorSearchSpan ? size - EndRecordAndLocatorSearchSpan : 0;
  uint64_t to = std::min(size, before);
  // The search looks at the bytes before `to` and the three behind it. Where memory holds
  // the last of them already (the directory and the end record, just walked) and no other
  // signature starts there, only the bytes in front of those need a look: that saves the
  // read of the last few bytes after a window over the rest. The answer is the same, as
  // every signature is judged on its own; with another signature there, the search goes
  // as it always did, the order of its reads unchanged.
  if (from < to) {
    const uint64_t lookedAt = std::min(size, to + Edge);
    const uint64_t held = bytes.HeldFrom(lookedAt);
    if (held > from && held < to &&
        !OtherSignatureIn(bytes.ViewAt(held, lookedAt - held), held, to, endPosition)) {
      to = held;
    }
  }
  bool readable = false;
  ForEachEndSignature(bytes, from, to, [&](uint64_t at) {
    if (at == endPosition) return true;
    if (Zip64LocatorBefore(bytes, at)) {
      readable = true;
      return false;
    }
    uint8_t fixed[EndRecordSize - SignatureSize];
    if (bytes.ReadAt(at + SignatureSize, fixed, sizeof fixed) != sizeof fixed) return true;
    const EndRecordFields other = ParseEndRecord(fixed);
    // libzip takes a count of 0 with a nonzero size as 65,536 entries, so such a record
    // reads only when a central header stands at its offset.
    readable =
        other.ThisDisk == 0 && other.DirectoryDisk == 0 && other.EntriesOnDisk == other.Entries &&
        uint64_t{other.DirectoryOffset} + other.DirectorySize <= at &&
        CommentWithinFile(at, other.CommentLength, size) &&
        (other.DirectorySize == 0 || SignatureAt(bytes, other.DirectoryOffset, CentralHeaderSig));
    return !readable;
  });
  return readable;
}

}  // namespace pelmorix
