#include "fileio/guarded.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/caret.h"
#include "core/level.h"
#include "host/console.h"

namespace pelmorix {
namespace {

// The times-lost notice around the archive's name.
constexpr const char* TimesLostPrefix = "Pelmorix: could not restore the date and time of ";
constexpr const char* TimesLostSuffix = ": ";

// Makes `notice` the times-lost notice of the archive at `path`, in a string that keeps its
// memory from one archive to the next.
void MakeTimesLostNotice(const RunContext& run, const std::string& path, std::string& notice) {
  const std::string& name = run.ArchivePath.empty() ? path : run.ArchivePath;
  notice.assign(TimesLostPrefix);
  // Strict cleaning (/X) shows raw bytes 0x80-0x9F in the notation too, as the report does.
  AppendCaretNotation(
      notice, name,
      run.Switches.StrictCleaning ? ControlNotation::Strict : ControlNotation::Standard);
  notice.append(TimesLostSuffix);
}

// Positions never wrap: a position that would pass the largest one stays there.
uint64_t Advance(uint64_t position, uint32_t by) {
  return position >= LargestFilePosition || by > LargestFilePosition - position
             ? LargestFilePosition
             : position + by;
}

template <typename Operation>
void Guard(RunContext& run, Operation operation) {
  for (;;) {
    IoVerdict verdict = ClassifyIoError(run, operation());
    if (!verdict.Failed) return;
    if (!verdict.Retry) TerminateAbnormally(run);
  }
}

}  // namespace

// One attempt of a read, served from the window where it can be.
uint16_t ArchiveFile::ViewOnce(uint32_t count, const uint8_t*& bytes, uint32_t& got) {
  got = 0;
  if (!open_) return FileNotOpen;
  // The largest position lies past the end of any archive; nothing is read across it.
  if (position_ >= LargestFilePosition) return 0;
  count = static_cast<uint32_t>(std::min<uint64_t>(count, LargestFilePosition - position_));
  if (count == 0) return 0;
  const uint64_t position = position_;
  const bool filled = window_.Filled();
  const uint64_t windowEnd = window_.End();
  // The window answers where it holds the bytes, or where a short fill found the end of the
  // file in front of them; elsewhere it is filled.
  if (!window_.Answers(position, count)) {
    // Reading on across the window's end, or past a gap shorter than ReadOnGap, goes
    // on into a whole window. After a longer skip (over an entry's data, say) the next
    // record is all that is known to be wanted, so a small fill serves it, and a large
    // one follows only if the reads go straight on from there.
    bool straightOn = filled && position >= window_.Start() && position < windowEnd + ReadOnGap;
    uint32_t ask =
        std::max(straightOn ? ReadWindowSize : SkipFillSize, std::min(count, ReadWindowSize));
    // A piece that leaves a window less room behind it than the window has to spare (a long
    // extra field or comment) takes all of the room: the record behind it comes in with it.
    if (count > ReadWindowSize - (ReadWindowCapacity - ReadWindowSize)) ask = ReadWindowCapacity;
    // Where the window has room for the rest of the archive, the fill asks for all of it:
    // the searches for the end record look at the archive's last bytes whatever the walk
    // does, and then neither they nor a write in between need another read.
    if (position < size_ && size_ - position <= ReadWindowCapacity) ask = ReadWindowCapacity;
    if (uint16_t result = window_.Fill(run_.Host, handle_, position, ask)) return result;
  }
  // The window answers now: it holds what the fill found, up to the end of the file.
  const std::span<const uint8_t> taken = TakeAnswered(count);
  bytes = taken.data();
  got = static_cast<uint32_t>(taken.size());
  return 0;
}

uint16_t ArchiveFile::Open(const FoundFile& found) {
  path_ = found.Path;
  uint16_t result;
  for (;;) {
    if (path_.empty()) {
      result = NoPathBound;
    } else {
      result = run_.Host.OpenArchive(found, handle_, stamp_, size_);
    }
    if (result == 0) {
      open_ = true;
      position_ = 0;
      writes_ = 0;
      window_.Empty();
      // Every open hands the host its notice: a host may tell of lost times at any end of
      // the run, written or not.
      MakeTimesLostNotice(run_, path_, notice_);
      run_.Host.SetTimesLostNotice(notice_);
    }
    IoVerdict verdict = ClassifyIoError(run_, result);
    if (!verdict.Retry) break;
  }
  return result;
}

namespace {

// A piece of a record: copied in fixed-size steps the compiler does inline, the last
// step overlapping the one before it, rather than through a library call per piece.
inline void CopyPiece(uint8_t* to, const uint8_t* from, uint32_t count) {
  if (count >= 16) {
    for (uint32_t at = 0; at + 16 < count; at += 16) std::memcpy(to + at, from + at, 16);
    std::memcpy(to + count - 16, from + count - 16, 16);
  } else if (count >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + count - 8, from + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + count - 4, from + count - 4, 4);
  } else {
    for (uint32_t at = 0; at < count; ++at) to[at] = from[at];
  }
}

}  // namespace

[[gnu::noinline]] uint32_t ArchiveFile::ReadGuarded(uint8_t* buffer, uint32_t count) {
  uint32_t got = 0;
  Guard(run_, [&] {
    const uint8_t* bytes = nullptr;
    uint16_t result = ViewOnce(count, bytes, got);
    if (got > 0) std::memcpy(buffer, bytes, got);
    return result;
  });
  return got;
}

uint32_t ArchiveFile::ReadBlock(uint8_t* buffer, uint32_t count) {
  // Most pieces lie inside the window: served at once, with nothing that can fail.
  if (const uint8_t* held = TakeHeld(count)) {
    CopyPiece(buffer, held, count);
    return count;
  }
  return ReadGuarded(buffer, count);
}

void ArchiveFile::HoldInWindow(uint64_t position, uint32_t count) {
  count = std::min(count, ReadWindowCapacity);
  Guard(run_, [&]() -> uint16_t {
    if (!open_) return FileNotOpen;
    if (position >= LargestFilePosition) return 0;
    // Held already, or the rest known to lie past the end: a shorter fill met it.
    const uint64_t end = position + count;
    if (window_.Filled() && position >= window_.Start() &&
        (end <= window_.End() || (window_.ShortFill() && end <= window_.AskedEnd()))) {
      return 0;
    }
    return window_.Fill(run_.Host, handle_, position,
                        static_cast<uint32_t>(std::min<uint64_t>(ReadWindowCapacity,
                                                                 LargestFilePosition - position)));
  });
}

std::span<const uint8_t> ArchiveFile::ViewGuarded(uint32_t count) {
  const uint8_t* bytes = nullptr;
  uint32_t got = 0;
  Guard(run_, [&] { return ViewOnce(count, bytes, got); });
  return {bytes, got};
}

uint32_t ArchiveFile::ReadPastWindow(uint8_t* buffer, uint32_t count) {
  uint32_t got = 0;
  Guard(run_, [&]() -> uint16_t {
    got = 0;
    if (!open_) return FileNotOpen;
    if (position_ >= LargestFilePosition) return 0;
    uint32_t most =
        static_cast<uint32_t>(std::min<uint64_t>(count, LargestFilePosition - position_));
    if (most == 0) return 0;
    // Staged bytes among those read go to disk first.
    if (window_.StagedWithin(position_, position_ + uint64_t{most})) {
      if (uint16_t result = window_.WriteStaged(run_.Host, handle_)) return result;
    }
    uint16_t result = run_.Host.ReadAt(handle_, position_, buffer, most, got);
    if (result != 0) {
      got = 0;
      return result;
    }
    position_ = Advance(position_, got);
    return 0;
  });
  return got;
}

uint32_t ArchiveFile::WriteBlock(const uint8_t* buffer, uint32_t count) {
  uint32_t put = 0;
  Guard(run_, [&]() -> uint16_t {
    put = 0;
    if (!open_) return FileNotOpen;
    if (uint16_t staged = window_.WriteStaged(run_.Host, handle_)) return staged;
    uint16_t result = run_.Host.WriteAt(handle_, position_, buffer, count, put);
    if (put > 0) ++writes_;
    window_.Written(position_, buffer, put);  // the window stays true to what is on disk
    if (result == 0) position_ = Advance(position_, put);
    return result;
  });
  return put;
}

void ArchiveFile::StageWrite(const uint8_t* buffer, uint32_t count) {
  if (count == 0 || !open_ || !window_.Stage(position_, buffer, count)) {
    WriteBlock(buffer, count);
    return;
  }
  ++writes_;
  position_ = Advance(position_, count);
}

void ArchiveFile::FlushWrites() {
  Guard(run_, [&]() -> uint16_t { return open_ ? window_.WriteStaged(run_.Host, handle_) : 0; });
}

void ArchiveFile::SeekTo(uint64_t position) {
  // An open archive's seek is a position and cannot fail.
  if (open_) {
    position_ = position;
    return;
  }
  Guard(run_, [&]() -> uint16_t {
    if (!open_) return FileNotOpen;
    position_ = position;
    return 0;
  });
}

std::string TimesLostNotice(const RunContext& run, const std::string& path) {
  std::string notice;
  MakeTimesLostNotice(run, path, notice);
  return notice;
}

void ArchiveFile::CloseKeepingTime() {
  // After the last write and right before the close, so the close leaves the old times.
  if (open_) FlushWrites();
  if (open_) {
    std::string reason;
    // A failure is told on standard error and goes to no error class: the report line and
    // the exit code, which scripts read, stay as they are, and no one is asked.
    if (run_.Host.SetStamp(handle_, stamp_, reason) != 0) {
      run_.Host.WriteError(TimesLostNotice(run_, path_) + reason);
    }
  }
  Guard(run_, [&]() -> uint16_t {
    if (!open_) return FileNotOpen;
    open_ = false;
    window_.Forget();
    return run_.Host.CloseArchive(handle_);
  });
}

IoVerdict ClassifyIoFailure(RunContext& run, uint16_t result) {
  IoVerdict verdict;
  const char* message = nullptr;
  bool asks = false;
  switch (result) {
    case 0:
      return IoVerdict{false, false};
    case DiskReadError:
      message = "   *** Disk Read Error";
      asks = true;
      break;
    case DiskFull:
      message = "   *** Disk Full";
      break;
    case WriteProtected:
      message = "   *** Disk is write protected!";
      break;
    case DriveNotReady:
      message = "   *** Drive not ready";
      asks = true;
      break;
    case CrcError:
      message = "   *** CRC error in the data";
      break;
    case SeekError:
      message = "   *** Disk Seek Error";
      asks = true;
      break;
    case SectorNotFound:
      message = "   *** Sector Not Found";
      break;
    case WriteFault:
      message = "   *** Device write fault";
      break;
    case ReadFault:
      message = "   *** Disk read fault";
      break;
    case GeneralFailure:
      message = "   *** Hardware failure";
      break;
    default:
      break;
  }
  if (message != nullptr) {
    run.Console.Line(message);
  } else {
    run.Console.Line("   *** Fatal I/O Error " + std::to_string(result) + " !");
  }
  if (asks && !run.Switches.BbsMode) verdict.Retry = AskAbortOrRetry(run);
  return verdict;
}

bool AskAbortOrRetry(RunContext& run) {
  run.Host.BeginKeys();
  run.Console.Write("(A)bort or (R)etry?   ");
  run.Console.Flush();
  bool retry = false;
  for (;;) {
    int key = run.Host.ReadKey();
    if (key < 0) break;  // no one can ever answer: abort rather than wait
    if (key >= 'a' && key <= 'z') key = key - 'a' + 'A';
    if (key == 'A') break;
    if (key == 'R') {
      retry = true;
      break;
    }
  }
  run.Host.EndKeys();
  run.Console.Line();
  return retry;
}

void TerminateAbnormally(RunContext& run) {
  run.Console.Line();
  run.Console.Line("Pelmorix Terminated Abnormally.");
  // Under /E an abnormal end is told as a bad archive; without it as the one error level.
  run.Host.Exit(run.Switches.ExtendedLevels ? static_cast<int>(Level::BadArchive) : 1);
  std::abort();  // a host's Exit never returns
}

}  // namespace pelmorix
