// Guarded access to the archive: every open, read, write, seek and close, their failures,
// the operator's Abort/Retry question and the abnormal end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "core/run_context.h"
#include "fileio/read_window.h"
#include "host/host.h"

namespace pelmorix {

/// The largest offset a host file can have (a signed 64-bit one): nothing is read at or past
/// it, so no position from an archive's fields reaches the host out of its range, and no entry
/// of an archive reaches past it.
constexpr uint64_t LargestFilePosition = INT64_MAX;

/// What ClassifyIoError decides about one result number.
struct IoVerdict {
  bool Failed = true;
  bool Retry = false;  ///< the operator asked for the failed operation to be tried again
};

/// The archive being worked on: its path, handle, position and a read window over it. Every
/// operation but the open goes through the failure handling of the run: a failure is told,
/// tried again on the operator's word, or ends the run.
class ArchiveFile {
 public:
  explicit ArchiveFile(RunContext& run) : run_(run) {}
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  /// The run's switches, as the file's failure handling and notices use them.
  const SwitchSet& Switches() const { return run_.Switches; }
  /// The archive's size when it was opened.
  uint64_t SizeAtOpen() const { return size_; }
  /// How many writes have reached the archive since it was opened.
  uint64_t Writes() const { return writes_; }

  /// Opens an archive the search found, retrying on the operator's word; gives the last
  /// attempt's result number.
  uint16_t Open(const FoundFile& found);
  /// Restores the times the archive had when it was opened and closes it; when they cannot
  /// be restored, one line on standard error says so.
  void CloseKeepingTime();

  /// Makes `position` the current position; beyond the end is allowed.
  void SeekTo(uint64_t position);
  /// The offset at which the next read or write takes place.
  uint64_t Position() const { return position_; }

  /// The next `count` bytes at the current position where the read window already holds
  /// them all: moves past them and points at them in the window, valid until the next
  /// operation on the archive. Null, reading nothing and moving nowhere, where the window does
  /// not hold them; wherever it does, ReadBlock would have copied them from there with
  /// nothing that can fail.
  const uint8_t* TakeHeld(uint32_t count) {
    if (!open_) return nullptr;
    const uint8_t* held = window_.At(position_, count);
    if (held != nullptr) position_ += count;
    return held;
  }
  /// The bytes the read window holds from the current position on, moving nowhere: empty
  /// where it does not hold the current position. Valid until the next operation on the
  /// archive.
  std::span<const uint8_t> HeldAhead() const {
    if (!open_) return {};
    return window_.From(position_);
  }
  /// The `count` bytes at `position` where the read window holds them all, moving nowhere
  /// and reading nothing; null where it does not. Valid until the next operation on the
  /// archive.
  const uint8_t* HeldAt(uint64_t position, uint32_t count) const {
    return open_ ? window_.At(position, count) : nullptr;
  }
  /// The read window's bytes, from `start` on, where its last fill met the end of the file,
  /// so that they run up to that end and nothing lies past them; empty where it holds none
  /// or its last fill did not meet the end. Valid until the next operation on the archive.
  std::span<const uint8_t> HeldToEnd(uint64_t& start) const {
    if (!open_ || !window_.Filled() || !window_.ShortFill()) return {};
    start = window_.Start();
    return window_.From(start);
  }
  /// Where the read window's bytes begin when it holds the byte in front of `end` and every
  /// one from there up to `end`, which then needs no read; `end` where it does not.
  uint64_t WindowHeldFrom(uint64_t end) const { return open_ ? window_.HeldFrom(end) : end; }
  /// Brings the `count` bytes at `position` (at most what the window has room for, past the
  /// window's largest straight-on fill) into the read window with one read, unless it holds
  /// them already; the read asks for the window's room, so that it finds the archive's end
  /// where that lies just behind them. Moves nowhere.
  void HoldInWindow(uint64_t position, uint32_t count);
  /// Reads up to `count` bytes at the current position; fewer only where the archive ends.
  uint32_t ReadBlock(uint8_t* buffer, uint32_t count);
  /// The next bytes at the current position, up to `count` (at most ReadWindowSize), where
  /// the read window holds them: brought in as ReadBlock brings them in, fewer only where the
  /// archive ends; moves past them. They stay valid until the next operation on the archive.
  std::span<const uint8_t> ViewBlock(uint32_t count) {
    count = std::min(count, ReadWindowSize);
    // What the window answers without a fill is taken at once: nothing there can fail.
    if (open_ && count != 0 && window_.Answers(position_, count)) return TakeAnswered(count);
    return ViewGuarded(count);
  }
  /// Reads up to `count` bytes at the current position with one host read straight into
  /// `buffer`, leaving the read window as it is; fewer only where the archive ends; moves
  /// past them. For bytes wanted whole that are more than a window holds.
  uint32_t ReadPastWindow(uint8_t* buffer, uint32_t count);

  /// Writes `count` bytes at the current position and moves past them; what StageWrite
  /// holds goes to disk first.
  uint32_t WriteBlock(const uint8_t* buffer, uint32_t count);
  /// Writes `count` bytes at the current position, as one piece, and moves past them. Where
  /// the read window holds those bytes they are changed there and go to disk later, with
  /// every other piece staged in the window, in one write from the first staged byte to the
  /// last (the bytes between as the window holds them, which is as they are on disk): before
  /// the window is filled anew, before any other write, before a read past the window of any
  /// of them, at FlushWrites and at the close. Elsewhere they are written at once, as
  /// WriteBlock writes them. A stop before that write leaves every staged piece as it was on
  /// disk, none half-written.
  void StageWrite(const uint8_t* buffer, uint32_t count);
  /// Writes what StageWrite holds to disk now.
  void FlushWrites();

 private:
  // Everything ReadBlock does but take a piece the window already holds: kept out of line,
  // so that the common case stays a handful of instructions.
  uint32_t ReadGuarded(uint8_t* buffer, uint32_t count);
  // ViewBlock where the window may need a fill, which may fail.
  std::span<const uint8_t> ViewGuarded(uint32_t count);
  // Up to `count` bytes at the current position, as the window answers them (fewer where
  // it ends, none past it), moving past them: a view where the window answers the read.
  std::span<const uint8_t> TakeAnswered(uint32_t count) {
    const uint64_t end = window_.End();
    const uint32_t got =
        position_ < end ? static_cast<uint32_t>(std::min<uint64_t>(count, end - position_)) : 0;
    const uint8_t* bytes = got > 0 ? window_.At(position_, got) : nullptr;
    position_ += got;
    return {bytes, got};
  }
  // One attempt of a read, served from the window where it can be: `bytes` points at what
  // the window holds of it, `got` bytes.
  uint16_t ViewOnce(uint32_t count, const uint8_t*& bytes, uint32_t& got);

  RunContext& run_;
  std::string path_;
  HostHandle handle_ = -1;
  FileStamp stamp_;    // the times the archive had when it was opened
  uint64_t size_ = 0;  // and its size then
  uint64_t writes_ = 0;
  bool open_ = false;
  uint64_t position_ = 0;
  ReadWindow window_;
  std::string notice_;  // the times-lost notice handed to the host, made anew at each open
};

/// The start of the standard error line that tells the times of the current archive are lost.
std::string TimesLostNotice(const RunContext& run, const std::string& path);

/// ClassifyIoError for a result number other than 0.
IoVerdict ClassifyIoFailure(RunContext& run, uint16_t result);
/// Reports a result number in the program's words and decides whether to go on.
inline IoVerdict ClassifyIoError(RunContext& run, uint16_t result) {
  if (result == 0) return IoVerdict{false, false};
  return ClassifyIoFailure(run, result);
}
/// Asks the operator; true for retry, false for abort.
bool AskAbortOrRetry(RunContext& run);
/// Ends the run after a failure that was not retried.
[[noreturn]] void TerminateAbnormally(RunContext& run);

}  // namespace pelmorix
