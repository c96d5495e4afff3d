#include "zip/consistency.h"

#include <algorithm>
#include <cstring>

#include "zip/le.h"

namespace pelmorix {

void TakeName(std::span<const uint8_t> name, EntryFields& fields) {
  fields.Name = name.data();
  fields.NameLength = static_cast<uint16_t>(name.size());
  fields.NameAscii = std::all_of(name.begin(), name.end(), [](uint8_t b) { return b < 0x80; });
}

bool EntryFieldsAgree(const EntryFields& local, const EntryFields& central) {
  uint16_t ignored = UncomparedFlags(central);
  if (!local.NameAscii) ignored &= ~uint16_t{1 << 11};
  return local.VersionNeeded <= central.VersionNeeded && local.Method == central.Method &&
         local.Time == central.Time && local.Date == central.Date && local.Crc == central.Crc &&
         local.CompressedSize == central.CompressedSize &&
         local.UncompressedSize == central.UncompressedSize &&
         local.NameLength == central.NameLength &&
         (local.NameLength == 0 || std::memcmp(local.Name, central.Name, local.NameLength) == 0) &&
         (local.Flags & ~ignored) == (central.Flags & ~ignored);
}

bool HeadersAgree(const RecordView& l, const uint8_t* localName, const RecordView& c,
                  const uint8_t* centralName) {
  const uint16_t nameLength = l[LocalHeader::FileNameLength];
  // Mostly the blocks are equal byte for byte, and the names too.
  if (l[LocalHeader::VersionNeededToExtract] <= c[CentralHeader::VersionNeededToExtract] &&
      std::memcmp(l.At(LocalHeader::GeneralPurposeBitFlag.Offset),
                  c.At(CentralHeader::GeneralPurposeBitFlag.Offset), ComparedBlockSize) == 0) {
    return std::memcmp(localName, centralName, nameLength) == 0;
  }
  if (nameLength != c[CentralHeader::FileNameLength]) return false;
  EntryFields lf = SharedFields<LocalHeader>(l), cf = SharedFields<CentralHeader>(c);
  TakeName(std::span<const uint8_t>(localName, nameLength), lf);
  TakeName(std::span<const uint8_t>(centralName, nameLength), cf);
  return EntryFieldsAgree(lf, cf);
}

bool LocalHeaderPairing::Describe(uint32_t position) {
  size_t at = next_;
  if (at >= positions_.size() || positions_[at] != position) {
    auto it = std::lower_bound(positions_.begin(), positions_.end(), position);
    if (it == positions_.end() || *it != position) {
      broken_ = true;
      return false;
    }
    at = static_cast<size_t>(it - positions_.begin());
  }
  if (described_[at]) {
    broken_ = true;
    return false;
  }
  described_[at] = true;
  ++describedCount_;
  next_ = at + 1;
  return true;
}

void LocalHeaderPairing::Clear() {
  positions_.clear();
  described_.clear();
  next_ = 0;
  describedCount_ = 0;
  broken_ = false;
}

namespace {

constexpr uint8_t EndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr uint8_t Zip64LocatorSignature[4] = {0x50, 0x4B, 0x06, 0x07};
constexpr uint8_t CentralSignature[4] = {0x50, 0x4B, 0x01, 0x02};

bool SignatureAt(ArchiveBytes& bytes, uint64_t position, const uint8_t (&signature)[4]) {
  uint8_t found[4];
  return bytes.ReadAt(position, found, sizeof found) == sizeof found &&
         std::equal(found, found + 4, signature);
}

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

size_t NextEndSignature(std::span<const uint8_t> bytes, size_t from) {
  if (bytes.size() < SignatureSize) return bytes.size();
  const size_t starts = bytes.size() - Edge;
  for (size_t i = from; i < starts; ++i) {
    const void* p = std::memchr(&bytes[i], EndSignature[0], starts - i);
    if (p == nullptr) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(p) - bytes.data());
    if (std::memcmp(&bytes[i], EndSignature, SignatureSize) == 0) return i;
  }
  return bytes.size();
}

std::span<const uint8_t> ArchiveBytes::ViewAt(uint64_t position, size_t count) {
  view_.resize(std::min(count, ViewMost));
  return {view_.data(), ReadAt(position, view_.data(), view_.size())};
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
         SignatureAt(bytes, endPosition - Zip64LocatorDistance, Zip64LocatorSignature);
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
  const uint64_t from = size > ReaderSearchSpan ? size - ReaderSearchSpan : 0;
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
    EndRecordFields f = ParseEndRecord(fixed);
    // libzip takes a count of 0 with a nonzero size as 65,536 entries, so such a record
    // reads only when a central header stands at its offset.
    readable = f.ThisDisk == 0 && f.DirectoryDisk == 0 && f.EntriesOnDisk == f.Entries &&
               uint64_t{f.DirectoryOffset} + f.DirectorySize <= at &&
               CommentWithinFile(at, f.CommentLength, size) &&
               (f.DirectorySize == 0 || SignatureAt(bytes, f.DirectoryOffset, CentralSignature));
    return !readable;
  });
  return readable;
}

}  // namespace pelmorix
