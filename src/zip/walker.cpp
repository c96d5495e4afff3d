#include "zip/walker.h"

#include <algorithm>
#include <cstring>

#include "zip/attributes.h"
#include "zip/extra_text.h"
#include "zip/guarded_bytes.h"
#include "zip/le.h"
#include "zip/records.h"

namespace pelmorix {
namespace {

constexpr uint32_t LargestPosition = 0xFFFFFFFF;

// A central header's fixed part ends in its external file attributes and the relative
// offset of its local header; the walker reads those two apart, as the attributes may be
// written back.
constexpr uint32_t AttributesAt = CentralHeader::ExternalFileAttributes.Offset;
constexpr uint32_t AttributesAndLocalOffsetSize = CentralHeaderSize - AttributesAt;

// Lengths and sizes are unsigned and never wrap: a target past the largest position
// stays there, which lies past the end of any archive.
void SeekForward(ArchiveFile& file, uint64_t from, uint64_t bytes) {
  uint64_t target = from + bytes;
  SeekTo(file, target > LargestPosition ? LargestPosition : static_cast<uint32_t>(target));
}

// A piece of a record's fixed part: in the read window where it holds it, else read into
// `spare`; null when the archive ends inside it. What it points at stays valid until the
// next operation on the archive.
const uint8_t* ReadPiece(ArchiveFile& file, uint8_t* spare, uint32_t size) {
  if (const uint8_t* held = TakeHeld(file, size)) return held;
  return ReadBlock(file, spare, size) == size ? spare : nullptr;
}

// Reads a file name that the read window does not hold whole into the digester, piece by
// piece; moves past it (or to the archive's end, when it is cut short).
void ReadNameInPieces(ArchiveFile& file, uint16_t length, NameDigester& digester) {
  uint8_t piece[256];
  for (uint32_t left = length; left > 0;) {
    uint32_t got = ReadBlock(file, piece, std::min<uint32_t>(left, sizeof piece));
    digester.Add(std::span<const uint8_t>(piece, got));
    if (got == 0) break;
    left -= got;
  }
}

// Reads the file name at the current position into the fields' digest; moves past it (or
// to the archive's end, when it is cut short). Kept small, as it runs twice for each entry.
void ReadName(ArchiveFile& file, uint16_t length, EntryFields& fields) {
  if (const uint8_t* name = TakeHeld(file, length)) {
    DigestName(std::span<const uint8_t>(name, length), fields);
    return;
  }
  NameDigester digester;
  ReadNameInPieces(file, length, digester);
  SetName(fields, digester, length);
}

// Takes in `count` local headers met one after another, their fields (names and all) read:
// their general purpose flags or'ed together and the sum of their PairingSums terms.
void TakeLocalHeaders(WalkState& state, uint64_t count, uint16_t flagsMet, uint64_t terms) {
  if (flagsMet & DataDescriptorFlag) state.DataDescriptor = true;
  if (state.CentralMet) state.LocalAfterCentral = true;
  state.Pairing.AddLocals(count, terms);
}

// How many bytes a local header's name, extra field and data take up behind its fixed part.
uint64_t BehindLocalHeader(const RecordView& header) {
  return uint64_t{header[LocalHeader::FileNameLength]} + header[LocalHeader::ExtraFieldLength] +
         header[LocalHeader::CompressedSize];
}

// Reads the rest of a local file header and moves past its data; false when it is cut
// short.
bool PassLocalHeader(ArchiveFile& file, WalkState& state) {
  uint32_t position = CurrentPosition(file) - SignatureSize;
  uint8_t spare[LocalHeaderSize - SignatureSize];
  const uint8_t* fixed = ReadPiece(file, spare, sizeof spare);
  if (fixed == nullptr) return false;
  const RecordView header(fixed, SignatureSize);
  EntryFields fields = SharedFields<LocalHeader>(header);
  // Read before the name, which may bring in another window.
  const uint64_t behind = BehindLocalHeader(header);
  ReadName(file, header[LocalHeader::FileNameLength], fields);
  TakeLocalHeaders(state, 1, fields.Flags,
                   PairingSums::Term(position, fields.VersionNeeded, ComparedDigest(fields)));
  SeekForward(file, uint64_t{position} + LocalHeaderSize, behind);
  return true;
}

// Local headers that follow one another in the read window, each held whole with its name
// and its data ending inside the window: taken in as PassLocalHeader does, straight from the
// window. Leaves the archive at the first record it does not take in, signature and all.
// What the headers add to the walk's state is summed up here and taken in once, at the end.
// Not inlined into the walk, so that the compiler inlines the digests into this loop.
[[gnu::noinline]] void PassHeldLocalHeaders(ArchiveFile& file, WalkState& state) {
  const std::span<const uint8_t> held = HeldAhead(file);
  const uint32_t start = CurrentPosition(file);
  const uint8_t* const first = held.data();
  const uint8_t* const end = first + held.size();
  const uint8_t* p = first;
  uint64_t count = 0;
  uint64_t terms = 0;
  uint16_t flagsMet = 0;
  uint64_t next = start;  // where the record behind the last one taken in starts
  while (end - p >= LocalHeaderSize && Le32(p) == LocalHeaderSig) {
    const RecordView header(p);
    const uint16_t nameLength = header[LocalHeader::FileNameLength];
    const size_t room = static_cast<size_t>(end - p) - LocalHeaderSize;
    if (room < nameLength) break;
    const uint32_t position = start + static_cast<uint32_t>(p - first);
    const DigestedName name =
        DigestWholeName(std::span<const uint8_t>(p + LocalHeaderSize, nameLength), room);
    flagsMet |= header[LocalHeader::GeneralPurposeBitFlag];
    terms += PairingSums::Term(position, header[LocalHeader::VersionNeededToExtract],
                               BlockDigest(p + LocalHeader::GeneralPurposeBitFlag.Offset, name));
    ++count;
    const uint64_t behind = BehindLocalHeader(header);
    next = uint64_t{position} + LocalHeaderSize + behind;
    // Data running past the window ends the loop; the walk goes on behind it.
    if (behind > room) break;
    p += LocalHeaderSize + behind;
  }
  if (count > 0) TakeLocalHeaders(state, count, flagsMet, terms);
  SeekForward(file, next, 0);
}

// Counts `count` central headers met one after another from `position` on.
void TakeCentralHeaders(WalkState& state, uint32_t position, uint32_t count) {
  if (!state.CentralMet) {
    state.CentralMet = true;
    state.FirstCentral = position;
  }
  state.EntryCount += count;
}

// The extra field's and the file comment's lengths stand side by side: both are zero when
// the four bytes from the first are.
static_assert(CentralHeader::FileCommentLength.Offset ==
              CentralHeader::ExtraFieldLength.Offset + 2);

// Central headers that follow one another in the read window, each held whole with its name,
// with neither extra field nor file comment and with no attribute bit to clear: taken in as
// PassCentralHeader does, straight from the window. Leaves the archive at the first record it
// does not take in, signature and all. Summed up and not inlined, as PassHeldLocalHeaders.
[[gnu::noinline]] void PassHeldCentralHeaders(ArchiveFile& file, WalkState& state,
                                              const SwitchSet& switches) {
  const std::span<const uint8_t> held = HeldAhead(file);
  const uint32_t start = CurrentPosition(file);
  const uint8_t* const first = held.data();
  const uint8_t* const end = first + held.size();
  // The attribute bits the switches clear: ClearedAttributes clears each of them alone.
  const uint8_t clearedBits = static_cast<uint8_t>(~ClearedAttributes(0xFF, switches));
  const uint8_t* p = first;
  uint32_t count = 0;
  uint64_t terms = 0;
  uint16_t disks = 0;
  while (end - p >= CentralHeaderSize && Le32(p) == CentralHeaderSig) {
    const RecordView header(p);
    const uint16_t nameLength = header[CentralHeader::FileNameLength];
    const size_t room = static_cast<size_t>(end - p) - CentralHeaderSize;
    if (Le32(p + CentralHeader::ExtraFieldLength.Offset) != 0 || room < nameLength) break;
    // The upper byte of "version made by" names the host system.
    if (p[CentralHeader::VersionMadeBy.Offset + 1] == MsDosHost &&
        (p[AttributesAt] & clearedBits) != 0) {
      break;
    }
    const DigestedName name =
        DigestWholeName(std::span<const uint8_t>(p + CentralHeaderSize, nameLength), room);
    disks |= header[CentralHeader::DiskNumberStart];
    terms += PairingSums::Term(header[CentralHeader::RelativeOffsetOfLocalHeader],
                               header[CentralHeader::VersionNeededToExtract],
                               BlockDigest(p + CentralHeader::GeneralPurposeBitFlag.Offset, name));
    ++count;
    p += CentralHeaderSize + nameLength;
  }
  if (disks != 0) state.OtherDisk = true;
  if (count > 0) {
    TakeCentralHeaders(state, start, count);
    state.Pairing.AddCentrals(count, terms);
  }
  SeekTo(file, start + static_cast<uint32_t>(p - first));
}

// Clears the requested bits in the low byte of an MS-DOS entry's external file attributes,
// just read with the offset behind them, and writes the attributes back in place.
void ResetAttributes(ArchiveFile& file,
                     uint8_t (&attributesAndLocalOffset)[AttributesAndLocalOffsetSize],
                     WalkState& state, const SwitchSet& switches) {
  uint8_t& dosAttributes = attributesAndLocalOffset[0];
  uint8_t cleared = ClearedAttributes(dosAttributes, switches);
  if (cleared == dosAttributes) return;
  state.AttributesReset = true;
  dosAttributes = cleared;
  SeekTo(file, CurrentPosition(file) - AttributesAndLocalOffsetSize);
  WriteBlock(file, attributesAndLocalOffset, CentralHeader::ExternalFileAttributes.Size());
  SeekTo(file, CurrentPosition(file) + CentralHeader::RelativeOffsetOfLocalHeader.Size());
}

// Reads a central header's extra field at `extraStart` whole, as readers show parts of it
// as text, and keeps where that text lies; leaves the archive behind the extra field.
void ReadExtraText(ArchiveFile& file, WalkState& state, uint64_t extraStart, uint16_t extraLength) {
  if (extraLength == 0) {
    // Nothing to read, and no text: only the place of the comment, as below.
    if (CurrentPosition(file) != extraStart) SeekForward(file, extraStart, 0);
    return;
  }
  const uint8_t* extra = nullptr;
  uint32_t got = 0;
  if (CurrentPosition(file) == extraStart) {
    extra = TakeHeld(file, extraLength);
    if (extra != nullptr) {
      got = extraLength;
    } else {
      state.ExtraField.resize(extraLength);
      got = ReadBlock(file, state.ExtraField.data(), extraLength);
      extra = state.ExtraField.data();
    }
  }
  for (const ExtraTextSpan& span : ShownExtraText(std::span<const uint8_t>(extra, got))) {
    state.ExtraText.push_back({extraStart + span.Offset, span.Length});
  }
  // A name or extra field cut short by the archive's end leaves the walk short of the
  // comment; the comment's place counts from the header, as always.
  if (CurrentPosition(file) != extraStart + extraLength) {
    SeekForward(file, extraStart, extraLength);
  }
}

// Pairs the headers the walk met one by one, each read again, where their sums leave it
// open (PairingSums). The walk met its local headers back to back from the archive's start
// and its central headers back to back from the first; none of the fields compared was
// written since.
bool HeadersPairReadAgain(ArchiveFile& file, const WalkState& state) {
  EntryPairing pairing;
  pairing.Reserve(static_cast<size_t>(state.Pairing.Locals()));
  SeekTo(file, 0);
  for (uint64_t met = 0; met < state.Pairing.Locals(); ++met) {
    const uint32_t position = CurrentPosition(file);
    uint8_t spare[LocalHeaderSize];
    const uint8_t* fixed = ReadPiece(file, spare, sizeof spare);
    if (fixed == nullptr || Le32(fixed) != LocalHeaderSig) return false;
    const RecordView header(fixed);
    EntryFields fields = SharedFields<LocalHeader>(header);
    const uint64_t behind = BehindLocalHeader(header);
    ReadName(file, header[LocalHeader::FileNameLength], fields);
    pairing.AddLocal(position, fields);
    SeekForward(file, uint64_t{position} + LocalHeaderSize, behind);
  }
  if (state.CentralMet) SeekTo(file, state.FirstCentral);
  for (uint32_t met = 0; met < state.EntryCount; ++met) {
    const uint32_t position = CurrentPosition(file);
    uint8_t spare[CentralHeaderSize];
    const uint8_t* fixed = ReadPiece(file, spare, sizeof spare);
    if (fixed == nullptr || Le32(fixed) != CentralHeaderSig) return false;
    const RecordView header(fixed);
    EntryFields fields = SharedFields<CentralHeader>(header);
    const uint32_t localOffset = header[CentralHeader::RelativeOffsetOfLocalHeader];
    const uint64_t behind = uint64_t{header[CentralHeader::FileNameLength]} +
                            header[CentralHeader::ExtraFieldLength] +
                            header[CentralHeader::FileCommentLength];
    ReadName(file, header[CentralHeader::FileNameLength], fields);
    pairing.AddCentral(localOffset, fields);
    SeekForward(file, uint64_t{position} + CentralHeaderSize, behind);
  }
  return pairing.Complete();
}

}  // namespace

void WalkState::Restart() {
  std::vector<ShownText> extraText = std::move(ExtraText);
  std::vector<uint8_t> extraField = std::move(ExtraField);
  *this = WalkState();
  extraText.clear();
  ExtraText = std::move(extraText);
  extraField.clear();
  ExtraField = std::move(extraField);
}

bool PassCentralHeader(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
  // 64-bit: the reader walk passes central headers anywhere in a large archive.
  const uint64_t position = CurrentPosition(file) - SignatureSize;
  uint8_t spare[CentralHeaderSize - SignatureSize];
  const uint8_t* fixed = ReadPiece(file, spare, sizeof spare);
  TakeCentralHeaders(state, static_cast<uint32_t>(position), 1);
  if (fixed == nullptr) return false;
  const RecordView header(fixed, SignatureSize);
  const uint16_t nameLength = header[CentralHeader::FileNameLength];
  const uint16_t extraLength = header[CentralHeader::ExtraFieldLength];
  const uint16_t commentLength = header[CentralHeader::FileCommentLength];
  const bool msDos = (header[CentralHeader::VersionMadeBy] >> 8) == MsDosHost;
  EntryFields fields = SharedFields<CentralHeader>(header);
  // 7-Zip pairs a local header only with a central header of its own disk.
  if (header[CentralHeader::DiskNumberStart] != 0) state.OtherDisk = true;
  // Copied, as the attributes may be changed and written back.
  uint8_t attributesAndLocalOffset[AttributesAndLocalOffsetSize];
  std::memcpy(attributesAndLocalOffset, header.At(AttributesAt), sizeof attributesAndLocalOffset);
  state.CommentLength = commentLength;
  // The upper byte of "version made by" names the host system.
  if (msDos) ResetAttributes(file, attributesAndLocalOffset, state, switches);
  const uint64_t extraStart = uint64_t{position} + CentralHeaderSize + nameLength;
  ReadName(file, nameLength, fields);
  const RecordView lastFields(attributesAndLocalOffset, AttributesAt);
  state.Pairing.AddCentrals(
      1, PairingSums::Term(lastFields[CentralHeader::RelativeOffsetOfLocalHeader],
                           fields.VersionNeeded, ComparedDigest(fields)));
  ReadExtraText(file, state, extraStart, extraLength);
  return true;
}

void WalkToNextComment(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
  state.CommentLength = 0;
  state.ExtraText.clear();
  // The walk's positions are 32-bit, and no archive it can read is 4 GiB or larger: such a
  // file is bad before a byte of it is read, so that the search for other end records
  // never stops short of its real end.
  if (file.SizeAtOpen() > LargestPosition) {
    state.Signature = BadArchiveMark;
    return;
  }
  for (;;) {
    uint8_t spare[SignatureSize];
    const uint8_t* signature = ReadPiece(file, spare, sizeof spare);
    if (signature == nullptr) {
      state.Signature = BadArchiveMark;
      return;
    }
    state.Signature = Le32(signature);
    switch (state.Signature) {
      case LocalHeaderSig:
        if (!PassLocalHeader(file, state)) {
          state.Signature = BadArchiveMark;
          return;
        }
        break;
      case CentralHeaderSig:
        if (!PassCentralHeader(file, state, switches)) {
          state.Signature = BadArchiveMark;
          return;
        }
        break;
      case EndOfCentralSig: {
        state.EndPosition = CurrentPosition(file) - SignatureSize;
        uint8_t spare[EndRecordSize - SignatureSize];
        const uint8_t* fixed = ReadPiece(file, spare, sizeof spare);
        if (fixed == nullptr) {
          state.Signature = BadArchiveMark;
          return;
        }
        state.End = ParseEndRecord(fixed);
        state.CommentLength = state.End.CommentLength;
        return;
      }
      default:
        state.Signature = BadArchiveMark;
        return;
    }
    if (state.CommentLength != 0 || !state.ExtraText.empty()) return;
    // Most records that follow lie in the window already: taken in straight from it.
    if (state.Signature == LocalHeaderSig) {
      PassHeldLocalHeaders(file, state);
    } else {
      PassHeldCentralHeaders(file, state, switches);
    }
  }
}

bool ReadersSeeTheWalkedArchive(ArchiveFile& file, WalkState& state) {
  if (state.Signature != EndOfCentralSig) return false;
  const uint32_t end = state.EndPosition;
  if (state.LocalAfterCentral || state.DataDescriptor || state.OtherDisk ||
      !EndRecordDescribes(state.End, end, state.CentralMet ? state.FirstCentral : end,
                          state.EntryCount) ||
      (!state.Pairing.Balanced() && !HeadersPairReadAgain(file, state))) {
    return false;
  }
  // The rules look at the file's last bytes several times over: one read brings them all
  // into the window, unless it holds them already.
  const uint64_t size = file.SizeAtOpen();
  if (size < LargestPosition) {
    const uint64_t from = size - std::min<uint64_t>(size, ReaderSearchSpan);
    HoldInWindow(file, static_cast<uint32_t>(from), static_cast<uint32_t>(size - from));
  }
  GuardedBytes bytes(file, end);
  return CommentWithinFile(end, state.End.CommentLength, bytes.Size()) &&
         !Zip64LocatorBefore(bytes, end) && !EndSignatureAfter(bytes, end) &&
         !OtherReadableEndRecord(bytes, end);
}

}  // namespace pelmorix
