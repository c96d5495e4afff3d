#include "zip/walker.h"

#include <algorithm>
#include <cstring>

#include "zip/attributes.h"
#include "zip/extra_text.h"
#include "zip/guarded_bytes.h"
#include "zip/headers.h"
#include "zip/le.h"
#include "zip/name_rule.h"
#include "zip/records.h"
#include "zip/short_bytes.h"
#include "zip/strict_scrub.h"

namespace pelmorix {
namespace {

// A central header's fixed part ends in its external file attributes and the relative
// offset of its local header; the walker reads those two apart, as the attributes may be
// written back.
constexpr uint32_t AttributesAt = CentralHeader::ExternalFileAttributes.Offset;
constexpr uint32_t AttributesAndLocalOffsetSize = CentralHeaderSize - AttributesAt;

// Lengths and sizes are unsigned and never wrap: a target past the largest position
// stays there, which lies past the end of any archive.
void SeekForward(ArchiveFile& file, uint64_t from, uint64_t bytes) {
  uint64_t target = from + bytes;
  file.SeekTo(target > LargestWalkPosition ? LargestWalkPosition : static_cast<uint32_t>(target));
}

// A piece of a record's fixed part: in the read window where it holds it, else read into
// `spare`; null when the archive ends inside it. What it points at stays valid until the
// next operation on the archive.
const uint8_t* ReadPiece(ArchiveFile& file, uint8_t* spare, uint32_t size) {
  if (const uint8_t* held = file.TakeHeld(size)) return held;
  return file.ReadBlock(spare, size) == size ? spare : nullptr;
}

// True when a name readers print would carry what the walk's cleaning removes from text.
bool NameUnsafe(const WalkState& state, const uint8_t* bytes, size_t count) {
  return pelmorix::NameUnsafe(state.StrictNames, bytes, count);
}

// Reads the file name of `length` bytes at the current position and moves past it (or to
// the archive's end, when it is cut short); notes a name that holds ESC. Gives the name's
// bytes (in the window or in the walk's buffer, valid until the next operation on the
// archive), or null when it is cut short.
const uint8_t* ReadName(ArchiveFile& file, WalkState& state, uint16_t length) {
  const uint8_t* name = file.TakeHeld(length);
  if (name == nullptr) {
    state.Name.resize(length);
    uint32_t got = 0;
    while (got < length) {
      const uint32_t more = file.ReadBlock(state.Name.data() + got, length - got);
      if (more == 0) break;
      got += more;
    }
    if (NameUnsafe(state, state.Name.data(), got)) state.NameHoldsEsc = true;
    return got == length ? state.Name.data() : nullptr;
  }
  if (NameUnsafe(state, name, length)) state.NameHoldsEsc = true;
  return name;
}

// Takes in local headers met one after another, their names read: `descriptorMet` where
// one of them had its sizes follow the data.
void TakeLocalHeaders(WalkState& state, bool descriptorMet) {
  if (descriptorMet) state.DataDescriptor = true;
  if (state.CentralMet) state.LocalAfterCentral = true;
}

// The most bytes of local headers a walk keeps: the index beside them grows with them, so
// that both stay small whatever the entry count. Room for some hundreds of headers, which
// archives of a few large entries need; their store is taken whole at the first header, so
// that no smaller block is left behind it as it grows.
constexpr size_t LocalStoreMost = 16 * 1024;

// Keeps the local header at `position` (its fixed part from offset `first` at `fixed`, its
// name of `nameLength` bytes at `name`) for the comparison with its central header.
// True while the walk keeps local headers: the archive is larger than the read window and the
// store had room for every header so far.
bool StoringLocals(const ArchiveFile& file, const WalkState& state) {
  return file.SizeAtOpen() > ReadWindowSize && !state.StoreFull;
}

// Gives false, and keeps no more, once the store has no room for the header: the lookups then
// need look no further than the last header kept.
bool StoreLocal(WalkState& state, uint32_t position, const uint8_t* fixed, uint32_t first,
                const uint8_t* name, uint16_t nameLength) {
  const size_t size = size_t{LocalHeaderSize} + nameLength;
  std::vector<uint8_t>& store = state.StoredLocals;
  if (LocalStoreMost - store.size() < size) {
    state.StoreFull = true;
    return false;
  }
  if (store.capacity() < LocalStoreMost) store.reserve(LocalStoreMost);
  const size_t at = store.size();
  store.resize(at + size);
  uint8_t* record = store.data() + at;
  if (first == SignatureSize) {
    const uint8_t signature[SignatureSize] = {0x50, 0x4B, 0x03, 0x04};
    static_assert(LocalHeaderSig == 0x04034B50);
    std::memcpy(record, signature, SignatureSize);
  }
  std::memcpy(record + first, fixed, LocalHeaderSize - first);
  std::memcpy(record + LocalHeaderSize, name, nameLength);
  state.StoredLocalIndex.push_back(
      {position, static_cast<uint32_t>(at), static_cast<uint32_t>(size)});
  return true;
}

// The local header at `position` with at least `size` bytes of fixed part and name, where
// the walk kept it; null where it did not. Central headers mostly come in the order of their
// local headers: the one after the last found is looked at first.
const uint8_t* StoredLocalAt(WalkState& state, uint32_t position, uint32_t size) {
  const std::vector<WalkState::StoredLocal>& index = state.StoredLocalIndex;
  // Past the last one kept, as are all the headers met once the store was full.
  if (index.empty() || position > index.back().Position) return nullptr;
  size_t i = state.StoredLookup;
  if (i >= index.size() || index[i].Position != position) {
    i = static_cast<size_t>(std::lower_bound(index.begin(), index.end(), position,
                                             [](const WalkState::StoredLocal& stored, uint32_t p) {
                                               return stored.Position < p;
                                             }) -
                            index.begin());
    if (i == index.size() || index[i].Position != position) return nullptr;
  }
  if (index[i].Size < size) return nullptr;
  state.StoredLookup = i + 1;
  return state.StoredLocals.data() + index[i].At;
}

// Reads the rest of a local file header and moves past its data; false when it is cut
// short.
bool PassLocalHeader(ArchiveFile& file, WalkState& state) {
  uint32_t position = file.Position() - SignatureSize;
  // Every local header takes LocalHeaderSize bytes at least.
  state.Pairing.ExpectLocals(file.SizeAtOpen() / LocalHeaderSize + 1);
  uint8_t spare[LocalHeaderSize - SignatureSize];
  const uint8_t* fixed = ReadPiece(file, spare, sizeof spare);
  if (fixed == nullptr) return false;
  const LocalHeaderView header(fixed, SignatureSize);
  // Read before the name, which may bring in another window.
  const bool descriptor = header.DataDescriptor();
  const uint64_t behind = header.Behind();
  const uint16_t nameLength = header.NameLength();
  // Copied only where the walk keeps the header, and before the name is read, which may
  // bring in another window.
  const bool storing = StoringLocals(file, state);
  uint8_t fixedCopy[LocalHeaderSize - SignatureSize];
  if (storing) std::memcpy(fixedCopy, fixed, sizeof fixedCopy);
  const uint8_t* name = ReadName(file, state, nameLength);
  if (storing && name != nullptr) {
    StoreLocal(state, position, fixedCopy, SignatureSize, name, nameLength);
  }
  state.Pairing.AddLocal(position);
  TakeLocalHeaders(state, descriptor);
  SeekForward(file, uint64_t{position} + LocalHeaderSize, behind);
  return true;
}

// Local headers that follow one another in the read window, each held whole with its name
// and its data ending inside the window: taken in as PassLocalHeader does, straight from the
// window. Leaves the archive at the first record it does not take in, signature and all.
// Not inlined into the walk, so that its loop keeps what it holds in registers.
[[gnu::noinline]] void PassHeldLocalHeaders(ArchiveFile& file, WalkState& state) {
  const std::span<const uint8_t> held = file.HeldAhead();
  const uint32_t start = file.Position();
  const uint8_t* const first = held.data();
  const uint8_t* const end = first + held.size();
  const uint8_t* p = first;
  bool descriptorMet = false;
  bool escMet = false;
  bool taken = false;
  uint64_t next = start;  // where the record behind the last one taken in starts
  bool storing = StoringLocals(file, state);
  while (LocalHeaderView::HeldAt(p, static_cast<size_t>(end - p))) {
    const LocalHeaderView header(p);
    const size_t room = static_cast<size_t>(end - p) - LocalHeaderSize;
    if (!header.NameWithin(room)) break;
    const uint32_t position = start + static_cast<uint32_t>(p - first);
    escMet |= NameUnsafeWithin(state.StrictNames, p + LocalHeaderSize, header.NameLength(), room);
    descriptorMet |= header.DataDescriptor();
    state.Pairing.AddLocal(position);
    if (storing)
      storing = StoreLocal(state, position, p, 0, p + LocalHeaderSize, header.NameLength());
    taken = true;
    const uint64_t behind = header.Behind();
    next = uint64_t{position} + LocalHeaderSize + behind;
    // Data running past the window ends the loop; the walk goes on behind it.
    if (!header.DataWithin(room)) break;
    p += LocalHeaderSize + behind;
  }
  if (taken) TakeLocalHeaders(state, descriptorMet);
  if (escMet) state.NameHoldsEsc = true;
  SeekForward(file, next, 0);
}

// The local header at `position`, of `size` bytes with its name, read apart from the read
// window into the walk's buffer of local headers: LocalHeaderAt where neither the window nor
// the buffer holds it. Not inlined, so that the lookups around it stay small.
[[gnu::noinline]] const uint8_t* ReadLocalHeader(ArchiveFile& file, WalkState& state,
                                                 uint32_t position, uint32_t size) {
  // Local headers lie one behind another: where the next one lies close behind, a read of a
  // window's worth serves it and those that follow; where it lies farther (behind large
  // data), the header and its name are all that is read.
  const uint32_t nextLocal = state.Pairing.NextLocal();
  const bool nextClose = nextLocal > position && nextLocal - position < ReadWindowSize - 1024;
  const uint32_t back = file.Position();
  state.Locals.resize(nextClose ? std::max(size, ReadWindowSize) : size);
  file.SeekTo(position);
  uint32_t got = 0;
  while (got < size) {
    const uint32_t more = file.ReadPastWindow(state.Locals.data() + got,
                                              static_cast<uint32_t>(state.Locals.size()) - got);
    if (more == 0) break;
    got += more;
  }
  file.SeekTo(back);
  state.Locals.resize(got);
  state.LocalStart = position;
  return got < size ? nullptr : state.Locals.data();
}

// The local header at `position` with `nameLength` bytes of name behind its fixed part, read
// apart from the read window where the window does not hold it (the window stays as it is,
// and so does the current position); null where the archive ends sooner. Valid until the
// next call or operation on the archive.
[[gnu::always_inline]] inline const uint8_t* LocalHeaderAt(ArchiveFile& file, WalkState& state,
                                                           uint32_t position, uint16_t nameLength) {
  const uint32_t size = LocalHeaderSize + nameLength;
  // Past the window, central headers mostly find theirs in the buffer the last read filled.
  if (position >= state.LocalStart && position - state.LocalStart <= state.Locals.size() &&
      state.Locals.size() - (position - state.LocalStart) >= size) {
    return state.Locals.data() + (position - state.LocalStart);
  }
  if (const uint8_t* held = file.HeldAt(position, size)) return held;
  if (const uint8_t* stored = StoredLocalAt(state, position, size)) return stored;
  return ReadLocalHeader(file, state, position, size);
}

// Compares the central header `header` (its fixed part from the signature on) with the name
// `name` to the local header it points at, exactly: that must be a local header the walk
// met and no other central header described, agreeing with it field by field. True when it
// does: the two names are then the same byte for byte.
[[gnu::always_inline]] inline bool PairCentralHeader(ArchiveFile& file, WalkState& state,
                                                     const CentralHeaderView& header,
                                                     const uint8_t* name) {
  const uint32_t localOffset = header.LocalOffset();
  if (!state.Pairing.Describe(localOffset)) return false;
  const uint8_t* local =
      name == nullptr ? nullptr : LocalHeaderAt(file, state, localOffset, header.NameLength());
  if (local == nullptr ||
      !HeadersAgree(LocalHeaderView(local), local + LocalHeaderSize, header, name)) {
    state.Pairing.Break();
    return false;
  }
  return true;
}

// Counts `count` central headers met one after another from `position` on.
void TakeCentralHeaders(WalkState& state, uint32_t position, uint32_t count) {
  if (!state.CentralMet) {
    state.CentralMet = true;
    state.FirstCentral = position;
  }
  state.EntryCount += count;
}

// Central headers that follow one another in the read window, each held whole with its name,
// with neither extra field nor file comment and with no attribute bit to clear: taken in as
// PassCentralHeader does, straight from the window. Leaves the archive at the first record it
// does not take in, signature and all. Not inlined, as PassHeldLocalHeaders.
[[gnu::noinline]] void PassHeldCentralHeaders(ArchiveFile& file, WalkState& state,
                                              const SwitchSet& switches) {
  const std::span<const uint8_t> held = file.HeldAhead();
  const uint32_t start = file.Position();
  const uint8_t* const first = held.data();
  const uint8_t* const end = first + held.size();
  const uint8_t clearable = ClearableAttributes(switches);
  const uint8_t* p = first;
  uint32_t count = 0;
  bool escMet = false;
  uint16_t disks = 0;
  while (CentralHeaderView::HeldAt(p, static_cast<size_t>(end - p))) {
    const CentralHeaderView header(p);
    const size_t room = static_cast<size_t>(end - p) - CentralHeaderSize;
    if (!header.NameOnly() || !header.NameWithin(room)) break;
    if (header.AttributesToClear(clearable)) break;
    const uint16_t nameLength = header.NameLength();
    disks |= header.Disk();
    // A name that is its local header's byte for byte was judged with the local header.
    if (!PairCentralHeader(file, state, header, p + CentralHeaderSize)) {
      escMet |= NameUnsafe(state, p + CentralHeaderSize, nameLength);
    }
    ++count;
    p += CentralHeaderSize + nameLength;
  }
  if (count > 0) TakeCentralHeaders(state, start, count);
  if (escMet) state.NameHoldsEsc = true;
  if (disks != 0) state.OtherDisk = true;
  file.SeekTo(start + static_cast<uint32_t>(p - first));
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
  file.SeekTo(file.Position() - AttributesAndLocalOffsetSize);
  // With the other changes the read window holds, in one write.
  file.StageWrite(attributesAndLocalOffset, CentralHeader::ExternalFileAttributes.Size());
  file.SeekTo(file.Position() + CentralHeader::RelativeOffsetOfLocalHeader.Size());
}

// Reads a central header's extra field at `extraStart` whole, as readers show parts of it
// as text, and keeps where the field lies when it holds such text; notes a Unicode Path name
// that holds ESC. Leaves the archive behind the extra field.
void ReadExtraText(ArchiveFile& file, WalkState& state, uint64_t extraStart, uint16_t extraLength) {
  if (extraLength == 0) {
    // Nothing to read, and no text: only the place of the comment, as below.
    if (file.Position() != extraStart) SeekForward(file, extraStart, 0);
    return;
  }
  // Seen in the read window, which holds the longest extra field whole.
  static_assert(ReadWindowSize >= 0xFFFF);
  std::span<const uint8_t> extra;
  if (file.Position() == extraStart) extra = file.ViewBlock(extraLength);
  // Where the texts lie is found again by the scrub, in the same pass that cleans them: an
  // extra field may hold thousands of short texts, and the walk needs to know only whether
  // there is one.
  bool shows = false;
  ForEachShownTextRun(
      extra, [&](uint32_t, uint16_t, size_t, size_t) { shows = true; },
      [&](std::span<const uint8_t> name) {
        if (NameUnsafe(state, name.data(), name.size())) state.NameHoldsEsc = true;
      });
  if (shows) state.ShownExtra = {extraStart, extraLength};
  // A name or extra field cut short by the archive's end leaves the walk short of the
  // comment; the comment's place counts from the header, as always.
  if (file.Position() != extraStart + extraLength) {
    SeekForward(file, extraStart, extraLength);
  }
}

// True when the read window holds the file's last EndRecordAndLocatorSearchSpan bytes up to
// its end (where the last fill met it), and the only end-record signature among them is the
// end record's own at `end`. The bytes after `end` and those the search for other end records
// looks at are all among them, as the window holds them now: neither rule can find another,
// and neither need look again.
bool OnlyEndSignatureHeld(const ArchiveFile& file, uint64_t end) {
  uint64_t start = 0;
  const std::span<const uint8_t> held = file.HeldToEnd(start);
  const uint64_t size = start + held.size();
  const uint64_t from = size - std::min<uint64_t>(size, EndRecordAndLocatorSearchSpan);
  if (held.empty() || from < start || end < from || end >= size) return false;
  const std::span<const uint8_t> last = held.subspan(static_cast<size_t>(from - start));
  return LoneEndSignature(last) == end - from;
}

}  // namespace

void WalkState::Restart() {
  std::vector<uint8_t> name = std::move(Name);
  std::vector<uint8_t> locals = std::move(Locals);
  std::vector<uint8_t> storedLocals = std::move(StoredLocals);
  std::vector<StoredLocal> storedLocalIndex = std::move(StoredLocalIndex);
  LocalHeaderPairing pairing = std::move(Pairing);
  *this = WalkState();
  storedLocals.clear();
  StoredLocals = std::move(storedLocals);
  storedLocalIndex.clear();
  StoredLocalIndex = std::move(storedLocalIndex);
  Name = std::move(name);
  locals.clear();
  Locals = std::move(locals);
  pairing.Clear();
  Pairing = std::move(pairing);
}

bool PassCentralHeader(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
  // 64-bit: the reader walk passes central headers anywhere in a large archive.
  const uint64_t position = file.Position() - SignatureSize;
  uint8_t spare[CentralHeaderSize - SignatureSize];
  const uint8_t* fixed = ReadPiece(file, spare, sizeof spare);
  TakeCentralHeaders(state, static_cast<uint32_t>(position), 1);
  if (fixed == nullptr) return false;
  const CentralHeaderView header(fixed, SignatureSize);
  const uint16_t nameLength = header.NameLength();
  const uint16_t extraLength = header.ExtraLength();
  const uint16_t commentLength = header.CommentLength();
  const bool msDos = header.MadeUnderMsDos();
  // 7-Zip pairs a local header only with a central header of its own disk.
  if (header.Disk() != 0) state.OtherDisk = true;
  // Copied, as the attributes may be changed and written back, and the header is compared
  // with its local header once its name is read.
  uint8_t whole[CentralHeaderSize];
  std::memcpy(whole + SignatureSize, fixed, sizeof whole - SignatureSize);
  uint8_t attributesAndLocalOffset[AttributesAndLocalOffsetSize];
  std::memcpy(attributesAndLocalOffset, header.Record().At(AttributesAt),
              sizeof attributesAndLocalOffset);
  state.CommentLength = commentLength;
  if (msDos) ResetAttributes(file, attributesAndLocalOffset, state, switches);
  const uint64_t extraStart = uint64_t{position} + CentralHeaderSize + nameLength;
  const uint8_t* name = ReadName(file, state, nameLength);
  PairCentralHeader(file, state, CentralHeaderView(whole), name);
  ReadExtraText(file, state, extraStart, extraLength);
  return true;
}

void WalkToNextComment(ArchiveFile& file, WalkState& state, const SwitchSet& switches) {
  state.CommentLength = 0;
  state.ShownExtra = {};
  // The walk's positions are 32-bit, and no archive it can read is 4 GiB or larger: such a
  // file is bad before a byte of it is read, so that the search for other end records
  // never stops short of its real end.
  if (file.SizeAtOpen() > LargestWalkPosition) return state.StopBad(BadReason::TooLarge);
  for (;;) {
    uint8_t spare[SignatureSize];
    const uint8_t* signature = ReadPiece(file, spare, sizeof spare);
    if (signature == nullptr) return state.StopBad(BadReason::CutShort);
    state.Signature = Le32(signature);
    switch (state.Signature) {
      case LocalHeaderSig:
        if (!PassLocalHeader(file, state)) return state.StopBad(BadReason::CutShort);
        break;
      case CentralHeaderSig:
        if (!PassCentralHeader(file, state, switches)) return state.StopBad(BadReason::CutShort);
        break;
      case EndOfCentralSig: {
        state.EndPosition = file.Position() - SignatureSize;
        uint8_t spare[EndRecordSize - SignatureSize];
        const uint8_t* fixed = ReadPiece(file, spare, sizeof spare);
        if (fixed == nullptr) return state.StopBad(BadReason::CutShort);
        state.End = ParseEndRecord(fixed);
        state.CommentLength = state.End.CommentLength;
        return;
      }
      default:
        return state.StopBad(BadReason::NoSignature);
    }
    if (state.CommentLength != 0 || !state.ShownExtra.Empty()) return;
    // Most records that follow lie in the window already: taken in straight from it.
    if (state.Signature == LocalHeaderSig) {
      PassHeldLocalHeaders(file, state);
    } else {
      PassHeldCentralHeaders(file, state, switches);
    }
  }
}

BadReason WhyReadersSeeAnotherArchive(ArchiveFile& file, WalkState& state) {
  if (state.Bad != BadReason::None) return state.Bad;
  if (state.Signature != EndOfCentralSig) return BadReason::NoEndRecord;
  const uint32_t end = state.EndPosition;
  if (state.NameHoldsEsc) return BadReason::NameHoldsEsc;
  if (state.LocalAfterCentral) return BadReason::LocalAfterCentral;
  if (state.DataDescriptor) return BadReason::DataDescriptor;
  if (state.OtherDisk) return BadReason::OtherDisk;
  if (!EndRecordDescribes(state.End, end, state.CentralMet ? state.FirstCentral : end,
                          state.EntryCount)) {
    return BadReason::EndRecordMismatch;
  }
  if (!state.Pairing.Complete(state.EntryCount)) return BadReason::PairingBroken;
  // The rules look at the file's last bytes several times over: one read brings them all
  // into the window, unless it holds them already.
  const uint64_t size = file.SizeAtOpen();
  if (size < LargestWalkPosition) {
    const uint64_t from = size - std::min<uint64_t>(size, EndRecordAndLocatorSearchSpan);
    file.HoldInWindow(static_cast<uint32_t>(from), static_cast<uint32_t>(size - from));
  }
  GuardedBytes bytes(file, end);
  if (!CommentWithinFile(end, state.End.CommentLength, bytes.Size())) {
    return BadReason::CommentOutsideFile;
  }
  if (Zip64LocatorBefore(bytes, end)) return BadReason::Zip64LocatorInFront;
  if (OnlyEndSignatureHeld(file, end)) return BadReason::None;
  if (EndSignatureAfter(bytes, end)) return BadReason::EndSignatureAfter;
  if (OtherReadableEndRecord(bytes, end)) return BadReason::OtherReadableEndRecord;
  return BadReason::None;
}

}  // namespace pelmorix
