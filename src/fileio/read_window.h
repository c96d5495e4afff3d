// The read window: one buffer holding a stretch of the archive as it is on disk, filled by
// one host read, and the bytes changed in it that are still to be written back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/host.h"

namespace pelmorix {

/// What one host read brings into the read window while the archive is read straight on.
constexpr uint32_t ReadWindowSize = 64 * 1024;
/// The most bytes the read window holds: a whole window, and room for the bytes readers look
/// at for the end record (a longest comment, the record and a ZIP64 locator) with a little
/// to spare, which ArchiveFile::HoldInWindow brings in with one read.
constexpr uint32_t ReadWindowCapacity = ReadWindowSize + 4 * 1024;
/// What a fill asks for at the start of an archive and after a skip away from the window:
/// a local header's fixed part with its name and extra field as most archives have them, or
/// a comment's first chunks. Each byte more is copied for nothing where the skip goes on to
/// the next entry (every local header of an archive of large entries costs one such fill).
constexpr uint32_t SkipFillSize = 512;
/// A read that starts less than this far past the window's end (behind a name and a little
/// data) reads on: the window is filled whole from there.
constexpr uint32_t ReadOnGap = 4 * 1024;

/// Bytes [Start(), End()) of one archive as they are on disk, some of them perhaps changed
/// and staged to be written back; it holds nothing until the first Fill.
class ReadWindow {
 public:
  /// The `count` bytes at `position` where the window holds them all; null where it does not.
  const uint8_t* At(uint64_t position, uint32_t count) const {
    if (!filled_ || position < start_ || position - start_ + count > length_) return nullptr;
    return bytes_.data() + (position - start_);
  }
  /// The bytes from `position` to the window's end; empty where it does not hold `position`.
  std::span<const uint8_t> From(uint64_t position) const {
    if (!filled_ || position < start_ || position - start_ >= length_) return {};
    const uint64_t offset = position - start_;
    return {bytes_.data() + offset, length_ - offset};
  }
  /// Where the window's bytes begin when it holds the byte in front of `end` and every one
  /// from there up to `end`; `end` where it does not.
  uint64_t HeldFrom(uint64_t end) const {
    return !filled_ || end <= start_ || end > start_ + length_ ? end : start_;
  }
  /// True when the window holds bytes; Start, End and AskedEnd tell nothing otherwise.
  bool Filled() const { return filled_; }
  uint64_t Start() const { return start_; }
  uint64_t End() const { return start_ + length_; }
  /// Where the last fill would have ended had the file been long enough: past End() the
  /// file holds nothing up to there.
  uint64_t AskedEnd() const { return start_ + asked_; }
  /// True when the last fill came back shorter than it asked, at the end of the file.
  bool ShortFill() const { return length_ < asked_; }
  /// True when a read of `count` bytes at `position` needs no fill: the window holds them
  /// all, or the last fill met the end of the file and the read starts in front of where
  /// that fill would have ended, so that all past End() is known to be absent.
  bool Answers(uint64_t position, uint32_t count) const {
    if (!filled_ || position < start_) return false;
    const uint64_t offset = position - start_;
    return offset + count <= length_ || (length_ < asked_ && offset < asked_);
  }

  /// Fills the window from `position` with one read of `ask` bytes (at most
  /// ReadWindowCapacity) through `host`, after the staged bytes are written back; gives the
  /// host's result number, the window then empty where the read failed.
  uint16_t Fill(Host& host, HostHandle handle, uint64_t position, uint32_t ask);
  /// Writes the staged bytes back with one host write; gives the host's result number (0
  /// also where nothing was staged).
  uint16_t WriteStaged(Host& host, HostHandle handle);
  /// Changes the `count` bytes at `position` to `bytes`, staged to be written back, where the
  /// window holds them all; false, changing nothing, where it does not.
  bool Stage(uint64_t position, const uint8_t* bytes, uint32_t count);
  /// True when some staged byte lies in [from, to).
  bool StagedWithin(uint64_t from, uint64_t to) const {
    return stagedFrom_ < to && from < stagedTo_;
  }
  /// Keeps the window true to the disk after `count` bytes were written at `position`.
  void Written(uint64_t position, const uint8_t* bytes, uint32_t count);
  /// Holds nothing from now on; the staged bytes are dropped.
  void Empty() {
    filled_ = false;
    stagedFrom_ = stagedTo_ = 0;
  }
  /// Holds nothing from now on, keeping what is staged.
  void Forget() { filled_ = false; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t start_ = 0;
  uint32_t length_ = 0;
  uint32_t asked_ = 0;  // what the fill asked for: a shorter fill met the end
  bool filled_ = false;
  // Bytes [stagedFrom_, stagedTo_) were changed by Stage and are not yet on disk; empty
  // where stagedFrom_ == stagedTo_.
  uint64_t stagedFrom_ = 0;
  uint64_t stagedTo_ = 0;
};

}  // namespace pelmorix
