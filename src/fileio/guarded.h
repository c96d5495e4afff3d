// Guarded access to the archive: every open, read, write, seek and close, their failures,
// the operator's Abort/Retry question and the abnormal end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "host/host.h"

namespace pelmorix {

/// What ClassifyIoError decides about one result number.
struct IoVerdict {
  bool Failed = true;
  bool Retry = false;  ///< the operator asked for the failed operation to be tried again
};

/// The archive being worked on: its path, handle, position and a read window over it.
class ArchiveFile {
 public:
  explicit ArchiveFile(RunContext& run) : run_(run) {}
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  RunContext& Run() { return run_; }
  bool IsOpen() const { return open_; }
  /// The archive's size when it was opened.
  uint64_t SizeAtOpen() const { return size_; }
  /// How many writes have reached the archive since it was opened.
  uint64_t Writes() const { return writes_; }

 private:
  friend uint16_t OpenArchive(const FoundFile& found, ArchiveFile& file);
  friend uint32_t ReadBlock(ArchiveFile& file, uint8_t* buffer, uint32_t count);
  friend uint32_t ReadPastWindow(ArchiveFile& file, uint8_t* buffer, uint32_t count);
  friend uint32_t WriteBlock(ArchiveFile& file, const uint8_t* buffer, uint32_t count);
  friend void StageWrite(ArchiveFile& file, const uint8_t* buffer, uint32_t count);
  friend void FlushWrites(ArchiveFile& file);
  friend void SeekTo(ArchiveFile& file, uint64_t position);
  friend uint64_t CurrentPosition(const ArchiveFile& file);
  friend void CloseKeepingTime(ArchiveFile& file);
  friend uint16_t ViewOnce(ArchiveFile& file, uint32_t count, const uint8_t*& bytes, uint32_t& got);
  friend const uint8_t* TakeHeld(ArchiveFile& file, uint32_t count);
  friend std::span<const uint8_t> HeldAhead(const ArchiveFile& file);
  friend const uint8_t* HeldAt(const ArchiveFile& file, uint64_t position, uint32_t count);
  friend void HoldInWindow(ArchiveFile& file, uint64_t position, uint32_t count);
  friend uint64_t WindowHeldFrom(const ArchiveFile& file, uint64_t end);

  // Fills the read window from `position` with one host read asking for `ask` bytes; gives
  // the host's result number, the window then empty where it failed.
  uint16_t FillWindow(uint64_t position, uint32_t ask);
  // Writes the staged bytes of the read window back with one host write; gives the host's
  // result number (0 also where nothing was staged).
  uint16_t WriteStaged();

  RunContext& run_;
  std::string path_;
  HostHandle handle_ = -1;
  FileStamp stamp_;    // the times the archive had when it was opened
  uint64_t size_ = 0;  // and its size then
  uint64_t writes_ = 0;
  bool open_ = false;
  uint64_t position_ = 0;
  // Bytes [windowStart_, windowStart_ + windowLength_) of the archive as they are on disk.
  std::vector<uint8_t> window_;
  std::string notice_;  // the times-lost notice handed to the host, made anew at each open
  uint64_t windowStart_ = 0;
  uint32_t windowLength_ = 0;
  uint32_t windowAsked_ = 0;  // what the fill asked for: a shorter fill met the end
  bool windowFilled_ = false;
  // Bytes [stagedFrom_, stagedTo_) of the window were changed by StageWrite and are not yet
  // on disk; empty where stagedFrom_ == stagedTo_.
  uint64_t stagedFrom_ = 0;
  uint64_t stagedTo_ = 0;
};

/// What one host read brings into the read window while the archive is read straight on.
constexpr uint32_t ReadWindowSize = 64 * 1024;
/// The most bytes the read window holds: a whole window, and room for the bytes readers look
/// at for the end record (a longest comment, the record and a ZIP64 locator) with a little
/// to spare, which HoldInWindow brings in with one read.
constexpr uint32_t ReadWindowCapacity = ReadWindowSize + 4 * 1024;
/// What a fill asks for at the start of an archive and after a skip away from the window:
/// a record's fixed part and name, or a comment's first chunks, with room to spare.
constexpr uint32_t SkipFillSize = 4 * 1024;

/// Opens an archive the search found, retrying on the operator's word; gives the last
/// attempt's result number.
uint16_t OpenArchive(const FoundFile& found, ArchiveFile& file);
/// Opens the archive at `path`, a host path, like one found there.
uint16_t OpenArchive(const std::string& path, ArchiveFile& file);
/// The next `count` bytes at the current position where the read window already holds them
/// all: moves past them and points at them in the window, valid until the next operation on
/// the archive. Null, reading nothing and moving nowhere, where the window does not hold them;
/// wherever it does, ReadBlock would have copied them from there with nothing that can fail.
inline const uint8_t* TakeHeld(ArchiveFile& file, uint32_t count) {
  const uint64_t offset = uint64_t{file.position_} - file.windowStart_;
  if (!file.open_ || !file.windowFilled_ || file.position_ < file.windowStart_ ||
      offset + count > file.windowLength_) {
    return nullptr;
  }
  file.position_ += count;
  return file.window_.data() + offset;
}
/// The bytes the read window holds from the current position on, moving nowhere: empty where
/// it does not hold the current position. Valid until the next operation on the archive.
inline std::span<const uint8_t> HeldAhead(const ArchiveFile& file) {
  if (!file.open_ || !file.windowFilled_ || file.position_ < file.windowStart_ ||
      file.position_ - file.windowStart_ >= file.windowLength_) {
    return {};
  }
  const uint64_t offset = file.position_ - file.windowStart_;
  return {file.window_.data() + offset, file.windowLength_ - offset};
}
/// The `count` bytes at `position` where the read window holds them all, moving nowhere and
/// reading nothing; null where it does not. Valid until the next operation on the archive.
inline const uint8_t* HeldAt(const ArchiveFile& file, uint64_t position, uint32_t count) {
  if (!file.open_ || !file.windowFilled_ || position < file.windowStart_ ||
      position - file.windowStart_ + count > file.windowLength_) {
    return nullptr;
  }
  return file.window_.data() + (position - file.windowStart_);
}
/// Where the read window's bytes begin when it holds the byte in front of `end` and every
/// one from there up to `end`, which then needs no read; `end` where it does not.
uint64_t WindowHeldFrom(const ArchiveFile& file, uint64_t end);
/// Brings the `count` bytes at `position` (at most what the window has room for, past the
/// window's largest straight-on fill) into the read window with one read, unless it holds
/// them already; the read asks for the window's room, so that it finds the archive's end
/// where that lies just behind them. Moves nowhere.
void HoldInWindow(ArchiveFile& file, uint64_t position, uint32_t count);
/// Reads up to `count` bytes at the current position; fewer only where the archive ends.
uint32_t ReadBlock(ArchiveFile& file, uint8_t* buffer, uint32_t count);
/// The next bytes at the current position, up to `count` (at most ReadWindowSize), where the
/// read window holds them: brought in as ReadBlock brings them in, fewer only where the archive
/// ends; moves past them. They stay valid until the next operation on the archive.
std::span<const uint8_t> ViewBlock(ArchiveFile& file, uint32_t count);
/// Reads up to `count` bytes at the current position with one host read straight into
/// `buffer`, leaving the read window as it is; fewer only where the archive ends; moves past
/// them. For bytes wanted whole that are more than a window holds.
uint32_t ReadPastWindow(ArchiveFile& file, uint8_t* buffer, uint32_t count);
/// Writes `count` bytes at the current position and moves past them; what StageWrite holds
/// goes to disk first.
uint32_t WriteBlock(ArchiveFile& file, const uint8_t* buffer, uint32_t count);
/// Writes `count` bytes at the current position, as one piece, and moves past them. Where the
/// read window holds those bytes they are changed there and go to disk later, with every
/// other piece staged in the window, in one write from the first staged byte to the last
/// (the bytes between as the window holds them, which is as they are on disk): before the
/// window is filled anew, before any other write, before a read past the window of any of
/// them, at FlushWrites and
/// at the close. Elsewhere they are written at once, as WriteBlock writes them. A stop before
/// that write leaves every staged piece as it was on disk, none half-written.
void StageWrite(ArchiveFile& file, const uint8_t* buffer, uint32_t count);
/// Writes what StageWrite holds to disk now.
void FlushWrites(ArchiveFile& file);
/// Makes `position` the current position; beyond the end is allowed.
void SeekTo(ArchiveFile& file, uint64_t position);
/// The offset at which the next read or write takes place.
uint64_t CurrentPosition(const ArchiveFile& file);
/// Restores the times the archive had when it was opened and closes it; when they cannot be
/// restored, one line on standard error says so.
void CloseKeepingTime(ArchiveFile& file);
/// The start of the standard error line that tells the times of the current archive are lost.
std::string TimesLostNotice(const RunContext& run, const std::string& path);

/// Reports a result number in the program's words and decides whether to go on.
IoVerdict ClassifyIoError(RunContext& run, uint16_t result);
/// Asks the operator; true for retry, false for abort.
bool AskAbortOrRetry(RunContext& run);
/// Ends the run after a failure that was not retried.
[[noreturn]] void TerminateAbnormally(RunContext& run);

}  // namespace pelmorix
