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
// How many local headers the pairing makes room for before it has met any: past that the
// list grows as it goes.
constexpr uint64_t MostEntriesReservedAtOnce = 1 << 20;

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
  NameDigester digester;
  if (const uint8_t* name = TakeHeld(file, length)) {
    digester.Add(std::span<const uint8_t>(name, length));
  } else {
    ReadNameInPieces(file, length, digester);
  }
  fields.NameLength = length;
  fields.NameDigest = digester.Digest();
  fields.NameAscii = digester.Ascii();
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
  if (fields.Flags & DataDescriptorFlag) state.DataDescriptor = true;
  if (state.CentralMet) state.LocalAfterCentral = true;
  const uint16_t nameLength = header[LocalHeader::FileNameLength];
  const uint16_t extraLength = header[LocalHeader::ExtraFieldLength];
  ReadName(file, nameLength, fields);
  if (state.Pairing.Locals() == 0) {
    // Every entry of an archive that pairs takes a local and a central header: room for
    // that many at once spares the copies of a growing list.
    state.Pairing.Reserve(static_cast<size_t>(
        std::min<uint64_t>(file.SizeAtOpen() / (LocalHeaderSize + CentralHeaderSize),
                           MostEntriesReservedAtOnce)));
  }
  state.Pairing.AddLocal(position, fields);
  SeekForward(file, uint64_t{position} + LocalHeaderSize,
              uint64_t{nameLength} + extraLength + fields.CompressedSize);
  return true;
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
    state.ExtraText.push_back({static_cast<uint32_t>(extraStart + span.Offset), span.Length});
  }
  // A name or extra field cut short by the archive's end leaves the walk short of the
  // comment; the comment's place counts from the header, as always.
  if (CurrentPosition(file) != extraStart + extraLength) {
    SeekForward(file, extraStart, extraLength);
  }
}

}  // namespace

void WalkState::Restart() {
  std::vector<ShownText> extraText = std::move(ExtraText);
  std::vector<uint8_t> extraField = std::move(ExtraField);
  EntryPairing pairing = std::move(Pairing);
  *this = WalkState();
  extraText.clear();
  ExtraText = std::move(extraText);
  extraField.clear();
  ExtraField = std::move(extraField);
  pairing.Clear();
  Pairing = std::move(pairing);
}

bool PassCentralHeader(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
  uint32_t position = CurrentPosition(file) - SignatureSize;
  if (!state.CentralMet) {
    state.CentralMet = true;
    state.FirstCentral = position;
  }
  ++state.EntryCount;
  uint8_t spare[CentralHeaderSize - SignatureSize];
  const uint8_t* fixed = ReadPiece(file, spare, sizeof spare);
  if (fixed == nullptr) return false;
  const RecordView header(fixed, SignatureSize);
  const uint16_t nameLength = header[CentralHeader::FileNameLength];
  const uint16_t extraLength = header[CentralHeader::ExtraFieldLength];
  const uint16_t commentLength = header[CentralHeader::FileCommentLength];
  const bool msDos = (header[CentralHeader::VersionMadeBy] >> 8) == MsDosHost;
  EntryFields fields = SharedFields<CentralHeader>(header);
  // Copied, as the attributes may be changed and written back.
  uint8_t attributesAndLocalOffset[AttributesAndLocalOffsetSize];
  std::memcpy(attributesAndLocalOffset, header.At(AttributesAt), sizeof attributesAndLocalOffset);
  state.CommentLength = commentLength;
  // The upper byte of "version made by" names the host system.
  if (msDos) ResetAttributes(file, attributesAndLocalOffset, state, switches);
  const uint64_t extraStart = uint64_t{position} + CentralHeaderSize + nameLength;
  ReadName(file, nameLength, fields);
  const RecordView lastFields(attributesAndLocalOffset, AttributesAt);
  state.Pairing.AddCentral(lastFields[CentralHeader::RelativeOffsetOfLocalHeader], fields);
  ReadExtraText(file, state, extraStart, extraLength);
  return true;
}

void WalkToNextComment(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
  state.CommentLength = 0;
  state.ExtraText.clear();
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
  }
}

bool ReadersSeeTheWalkedArchive(ArchiveFile& file, WalkState& state) {
  if (state.Signature != EndOfCentralSig) return false;
  const uint32_t end = state.EndPosition;
  if (state.LocalAfterCentral || state.DataDescriptor || !state.Pairing.Complete() ||
      !EndRecordDescribes(state.End, end, state.CentralMet ? state.FirstCentral : end,
                          state.EntryCount)) {
    return false;
  }
  GuardedBytes bytes(file, end);
  return CommentWithinFile(end, state.End.CommentLength, bytes.Size()) &&
         !Zip64LocatorBefore(bytes, end) && !EndSignatureAfter(bytes, end) &&
         !OtherReadableEndRecord(bytes, end);
}

}  // namespace pelmorix
