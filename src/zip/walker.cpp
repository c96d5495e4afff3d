#include "zip/walker.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "zip/extra_text.h"
#include "zip/le.h"

namespace pelmorix {
namespace {

constexpr uint8_t MsDosHost = 0;
constexpr uint8_t ReadOnlyBit = 0x01;
constexpr uint8_t HiddenBit = 0x02;
constexpr uint8_t SystemBit = 0x04;
constexpr uint16_t DataDescriptorFlag = 1 << 3;
constexpr uint32_t LargestPosition = 0xFFFFFFFF;

// Lengths and sizes are unsigned and never wrap: a target past the largest position
// stays there, which lies past the end of any archive.
void SeekForward(ArchiveFile& file, uint64_t from, uint64_t bytes) {
  uint64_t target = from + bytes;
  SeekTo(file, target > LargestPosition ? LargestPosition : static_cast<uint32_t>(target));
}

// A piece of a record's fixed part; false when the archive ends inside it.
bool ReadPiece(ArchiveFile& file, uint8_t* piece, uint32_t size) {
  return ReadBlock(file, piece, size) == size;
}

uint8_t ClearedAttributes(uint8_t attributes, const SwitchSet& switches) {
  if (switches.ResetReadOnly && (attributes & ReadOnlyBit)) attributes &= ~ReadOnlyBit;
  if ((switches.ResetHidden || switches.ResetSystem) && (attributes & HiddenBit)) {
    attributes &= ~HiddenBit;
  }
  if (switches.ResetSystem && (attributes & SystemBit)) attributes &= ~SystemBit;
  return attributes;
}

// Reads the file name at the current position into the fields' digest; moves past it (or
// to the archive's end, when it is cut short).
void ReadName(ArchiveFile& file, uint16_t length, EntryFields& fields) {
  NameDigester digester;
  uint8_t piece[256];
  for (uint32_t left = length; left > 0;) {
    uint32_t got = ReadBlock(file, piece, std::min<uint32_t>(left, sizeof piece));
    digester.Add(std::span<const uint8_t>(piece, got));
    if (got == 0) break;
    left -= got;
  }
  fields.NameLength = length;
  fields.NameDigest = digester.Digest();
  fields.NameAscii = digester.Ascii();
}

// The fields both headers hold, from the local header's piece at offset 4 or the central
// header's at offset 6.
EntryFields SharedFields(const uint8_t* p) {
  EntryFields f;
  f.VersionNeeded = Le16(p);
  f.Flags = Le16(p + 2);
  f.Method = Le16(p + 4);
  f.Time = Le16(p + 6);
  f.Date = Le16(p + 8);
  f.Crc = Le32(p + 10);
  f.CompressedSize = Le32(p + 14);
  f.UncompressedSize = Le32(p + 18);
  return f;
}

// Reads the rest of a local file header and moves past its data; false when it is cut
// short.
bool PassLocalHeader(ArchiveFile& file, WalkState& state) {
  uint32_t position = CurrentPosition(file) - 4;
  uint8_t fixed[26];  // offsets 4 to 29
  if (!ReadPiece(file, fixed, sizeof fixed)) return false;
  EntryFields fields = SharedFields(fixed);
  if (fields.Flags & DataDescriptorFlag) state.DataDescriptor = true;
  if (state.CentralMet) state.LocalAfterCentral = true;
  uint16_t nameLength = Le16(fixed + 22);
  ReadName(file, nameLength, fields);
  state.Pairing.AddLocal(position, fields);
  SeekForward(file, uint64_t{position} + 30,
              uint64_t{nameLength} + Le16(fixed + 24) + fields.CompressedSize);
  return true;
}

// Reads the rest of a central directory file header, clears its attributes and finds the
// text its extra field shows; false when the header is cut short.
bool PassCentralHeader(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
  uint32_t position = CurrentPosition(file) - 4;
  if (!state.CentralMet) {
    state.CentralMet = true;
    state.FirstCentral = position;
  }
  ++state.EntryCount;
  uint8_t fixed[34];      // offsets 4 to 37
  uint8_t attributes[8];  // offsets 38 to 45
  if (!ReadPiece(file, fixed, sizeof fixed) || !ReadPiece(file, attributes, sizeof attributes)) {
    return false;
  }
  uint8_t host = fixed[1];
  uint16_t nameLength = Le16(fixed + 24);
  uint16_t extraLength = Le16(fixed + 26);
  state.CommentLength = Le16(fixed + 28);
  if (host == MsDosHost) {
    uint8_t cleared = ClearedAttributes(attributes[0], switches);
    if (cleared != attributes[0]) {
      state.AttributesReset = true;
      attributes[0] = cleared;
      SeekTo(file, CurrentPosition(file) - 8);
      WriteBlock(file, attributes, 4);
      SeekTo(file, CurrentPosition(file) + 4);
    }
  }
  EntryFields fields = SharedFields(fixed + 2);
  const uint64_t extraStart = uint64_t{position} + 46 + nameLength;
  ReadName(file, nameLength, fields);
  state.Pairing.AddCentral(Le32(attributes + 4), fields);

  // The extra field is read whole: readers show parts of it as text.
  state.ExtraField.resize(extraLength);
  uint32_t got = 0;
  if (extraLength != 0 && CurrentPosition(file) == extraStart) {
    got = ReadBlock(file, state.ExtraField.data(), extraLength);
  }
  for (const ExtraTextSpan& span :
       ShownExtraText(std::span<const uint8_t>(state.ExtraField.data(), got))) {
    state.ExtraText.push_back({static_cast<uint32_t>(extraStart + span.Offset), span.Length});
  }
  // A name or extra field cut short by the archive's end leaves the walk short of the
  // comment; the comment's place counts from the header, as always.
  if (CurrentPosition(file) != extraStart + extraLength) {
    SeekForward(file, extraStart, extraLength);
  }
  return true;
}

// The archive's bytes through the guarded operations; its size found by reading forward
// from a position known to lie within it.
class GuardedBytes : public ArchiveBytes {
 public:
  GuardedBytes(ArchiveFile& file, uint32_t within) : file_(file), within_(within) {}

  uint64_t Size() override {
    if (!size_) {
      uint64_t at = within_;
      std::unique_ptr<uint8_t[]> block(new uint8_t[ReadWindowSize]);  // read into, never cleared
      for (;;) {
        size_t got = ReadAt(at, block.get(), ReadWindowSize);
        at += got;
        if (got < ReadWindowSize) break;
      }
      size_ = at;
    }
    return *size_;
  }

  size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override {
    if (position >= LargestPosition) return 0;
    SeekTo(file_, static_cast<uint32_t>(position));
    uint32_t most = static_cast<uint32_t>(std::min<uint64_t>(count, LargestPosition - position));
    return ReadBlock(file_, buffer, most);
  }

 private:
  ArchiveFile& file_;
  uint32_t within_;
  std::optional<uint64_t> size_;
};

}  // namespace

void WalkToNextComment(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
  state.CommentLength = 0;
  state.ExtraText.clear();
  for (;;) {
    uint8_t signature[4];
    if (!ReadPiece(file, signature, sizeof signature)) {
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
        state.EndPosition = CurrentPosition(file) - 4;
        uint8_t fixed[18];  // offsets 4 to 21
        if (!ReadPiece(file, fixed, sizeof fixed)) {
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
