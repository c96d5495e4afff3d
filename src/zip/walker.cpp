#include "zip/walker.h"

#include "zip/le.h"

namespace pelmorix {
namespace {

constexpr uint8_t MsDosHost = 0;
constexpr uint8_t ReadOnlyBit = 0x01;
constexpr uint8_t HiddenBit = 0x02;
constexpr uint8_t SystemBit = 0x04;

// Lengths and sizes are unsigned and never wrap: a target past the largest position
// stays there, which lies past the end of any archive.
void SkipForward(ArchiveFile& file, uint64_t bytes) {
  uint64_t target = uint64_t{CurrentPosition(file)} + bytes;
  SeekTo(file, target > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(target));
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

// Reads the rest of a central directory file header and clears its attributes; false
// when the header is cut short.
bool PassCentralHeader(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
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
  SkipForward(file, uint64_t{nameLength} + extraLength);
  return true;
}

}  // namespace

void WalkToNextComment(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
  state.CommentLength = 0;
  for (;;) {
    uint8_t signature[4];
    if (!ReadPiece(file, signature, sizeof signature)) {
      state.Signature = BadArchiveMark;
      return;
    }
    state.Signature = Le32(signature);
    switch (state.Signature) {
      case LocalHeaderSig: {
        uint8_t fixed[26];  // offsets 4 to 29
        if (!ReadPiece(file, fixed, sizeof fixed)) {
          state.Signature = BadArchiveMark;
          return;
        }
        SkipForward(file, uint64_t{Le16(fixed + 22)} + Le16(fixed + 24) + Le32(fixed + 14));
        break;
      }
      case CentralHeaderSig:
        if (!PassCentralHeader(file, state, switches)) {
          state.Signature = BadArchiveMark;
          return;
        }
        break;
      case EndOfCentralSig: {
        uint8_t fixed[18];  // offsets 4 to 21
        if (!ReadPiece(file, fixed, sizeof fixed)) {
          state.Signature = BadArchiveMark;
          return;
        }
        state.CommentLength = Le16(fixed + 16);
        return;
      }
      default:
        state.Signature = BadArchiveMark;
        return;
    }
    if (state.CommentLength != 0) return;
  }
}

}  // namespace pelmorix
