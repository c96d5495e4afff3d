#include "fileio/guarded.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/caret.h"
#include "core/level.h"

namespace pelmorix {
namespace {

// The largest offset a host file can have (a signed 64-bit one): nothing is read at or past it,
// so no position from an archive's fields reaches the host out of its range.
constexpr uint64_t LargestPosition = INT64_MAX;

// The times-lost notice around the archive's name.
constexpr const char* TimesLostPrefix = "Pelmorix: could not restore the date and time of ";
constexpr const char* TimesLostSuffix = ": ";

// Makes `notice` the times-lost notice of the archive at `path`, in a string that keeps its
// memory from one archive to the next.
void MakeTimesLostNotice(const RunContext& run, const std::string& path, std::string& notice) {
  const std::string& name = run.ArchivePath.empty() ? path : run.ArchivePath;
  notice.assign(TimesLostPrefix);
  // Strict cleaning (/X) shows raw bytes 0x80-0x9F in the notation too, as the report does.
  const bool strict = run.Switches.StrictCleaning;
  // Most names hold no byte that caret notation shows otherwise (a control byte, or the
  // 0xC2 that may lead a C1 control): those are copied whole.
  const bool plain = std::none_of(name.begin(), name.end(), [strict](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || byte == 0xC2 || (strict && byte >= 0x80 && byte < 0xA0);
  });
  if (plain) {
    notice.append(name);
  } else {
    notice.append(
        CaretNotation(name, strict ? ControlNotation::Strict : ControlNotation::Standard));
  }
  notice.append(TimesLostSuffix);
}

// Positions never wrap: a position that would pass the largest one stays there.
uint64_t Advance(uint64_t position, uint32_t by) {
  return position >= LargestPosition || by > LargestPosition - position ? LargestPosition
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

uint16_t ArchiveFile::WriteStaged() {
  if (stagedFrom_ == stagedTo_) return 0;
  const uint32_t count = static_cast<uint32_t>(stagedTo_ - stagedFrom_);
  uint32_t put = 0;
  const uint16_t result = run_.host.WriteAt(
      handle_, stagedFrom_, window_.data() + (stagedFrom_ - windowStart_), count, put);
  if (result == 0) stagedFrom_ = stagedTo_ = 0;
  return result;
}

uint16_t ArchiveFile::FillWindow(uint64_t position, uint32_t ask) {
  // The window's staged bytes go to disk before it holds others.
  if (uint16_t result = WriteStaged()) return result;
  if (window_.empty()) window_.resize(ReadWindowCapacity);
  uint32_t filled = 0;
  const uint16_t result = run_.host.ReadAt(handle_, position, window_.data(), ask, filled);
  if (result != 0) {
    windowFilled_ = false;
    return result;
  }
  windowFilled_ = true;
  windowStart_ = position;
  windowLength_ = filled;
  windowAsked_ = ask;
  return 0;
}

// One attempt of a read, served from the window where it can be: `bytes` points at what
// the window holds of it.
uint16_t ViewOnce(ArchiveFile& file, uint32_t count, const uint8_t*& bytes, uint32_t& got) {
  got = 0;
  if (!file.open_) return FileNotOpen;
  // The largest position lies past the end of any archive; nothing is read across it.
  if (file.position_ >= LargestPosition) return 0;
  count = static_cast<uint32_t>(std::min<uint64_t>(count, LargestPosition - file.position_));
  if (count == 0) return 0;
  uint64_t position = file.position_;
  uint64_t windowEnd = file.windowStart_ + file.windowLength_;
  bool inside =
      file.windowFilled_ && position >= file.windowStart_ && position + count <= windowEnd;
  // A short fill found the end of the file, so everything past the window up to what the
  // fill asked for is known to be absent too.
  bool shortFill = file.windowFilled_ && file.windowLength_ < file.windowAsked_;
  bool pastEnd = shortFill && position >= file.windowStart_ &&
                 position < file.windowStart_ + file.windowAsked_;
  if (!inside && !pastEnd) {
    // Reading on across the window's end, or past a gap shorter than a small fill, goes
    // on into a whole window. After a longer skip (over an entry's data, say) the next
    // record is all that is known to be wanted, so a small fill serves it, and a large
    // one follows only if the reads go straight on from there.
    bool straightOn =
        file.windowFilled_ && position >= file.windowStart_ && position < windowEnd + SkipFillSize;
    uint32_t ask =
        std::max(straightOn ? ReadWindowSize : SkipFillSize, std::min(count, ReadWindowSize));
    // Where the window has room for the rest of the archive, the fill asks for all of it:
    // the searches for the end record look at the archive's last bytes whatever the walk
    // does, and then neither they nor a write in between need another read.
    if (position < file.size_ && file.size_ - position <= ReadWindowCapacity) {
      ask = ReadWindowCapacity;
    }
    if (uint16_t result = file.FillWindow(position, ask)) return result;
    windowEnd = position + file.windowLength_;
  }
  if (position < windowEnd) {
    got = static_cast<uint32_t>(std::min<uint64_t>(count, windowEnd - position));
    bytes = file.window_.data() + (position - file.windowStart_);
  }
  file.position_ = Advance(file.position_, got);
  return 0;
}

uint16_t OpenArchive(const FoundFile& found, ArchiveFile& file) {
  file.path_ = found.Path;
  uint16_t result;
  for (;;) {
    if (file.path_.empty()) {
      result = NoPathBound;
    } else {
      result = file.run_.host.OpenArchive(found, file.handle_, file.stamp_, file.size_);
    }
    if (result == 0) {
      file.open_ = true;
      file.position_ = 0;
      file.writes_ = 0;
      file.windowFilled_ = false;
      file.stagedFrom_ = file.stagedTo_ = 0;
      // Every open hands the host its notice: a host may tell of lost times at any end of
      // the run, written or not.
      MakeTimesLostNotice(file.run_, file.path_, file.notice_);
      file.run_.host.SetTimesLostNotice(file.notice_);
    }
    IoVerdict verdict = ClassifyIoError(file.run_, result);
    if (!verdict.Retry) break;
  }
  return result;
}

uint16_t OpenArchive(const std::string& path, ArchiveFile& file) {
  FoundFile found;
  found.Name = path;
  found.Path = path;
  return OpenArchive(found, file);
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

// Everything but a piece the window already holds: kept out of line, so that the
// common case stays a handful of instructions.
[[gnu::noinline]] uint32_t ReadGuarded(ArchiveFile& file, uint8_t* buffer, uint32_t count) {
  uint32_t got = 0;
  Guard(file.Run(), [&] {
    const uint8_t* bytes = nullptr;
    uint16_t result = ViewOnce(file, count, bytes, got);
    if (got > 0) std::memcpy(buffer, bytes, got);
    return result;
  });
  return got;
}

}  // namespace

uint32_t ReadBlock(ArchiveFile& file, uint8_t* buffer, uint32_t count) {
  // Most pieces lie inside the window: served at once, with nothing that can fail.
  if (const uint8_t* held = TakeHeld(file, count)) {
    CopyPiece(buffer, held, count);
    return count;
  }
  return ReadGuarded(file, buffer, count);
}

uint64_t WindowHeldFrom(const ArchiveFile& file, uint64_t end) {
  if (!file.open_ || !file.windowFilled_ || end <= file.windowStart_ ||
      end > file.windowStart_ + file.windowLength_) {
    return end;
  }
  return file.windowStart_;
}

void HoldInWindow(ArchiveFile& file, uint64_t position, uint32_t count) {
  count = std::min(count, ReadWindowCapacity);
  Guard(file.run_, [&]() -> uint16_t {
    if (!file.open_) return FileNotOpen;
    if (position >= LargestPosition) return 0;
    // Held already, or the rest known to lie past the end: a shorter fill met it.
    const uint64_t end = position + count;
    const bool shortFill = file.windowLength_ < file.windowAsked_;
    if (file.windowFilled_ && position >= file.windowStart_ &&
        (end <= file.windowStart_ + file.windowLength_ ||
         (shortFill && end <= file.windowStart_ + file.windowAsked_))) {
      return 0;
    }
    return file.FillWindow(position, static_cast<uint32_t>(std::min<uint64_t>(
                                         ReadWindowCapacity, LargestPosition - position)));
  });
}

std::span<const uint8_t> ViewBlock(ArchiveFile& file, uint32_t count) {
  const uint8_t* bytes = nullptr;
  uint32_t got = 0;
  count = std::min(count, ReadWindowSize);
  Guard(file.Run(), [&] { return ViewOnce(file, count, bytes, got); });
  return {bytes, got};
}

uint32_t ReadPastWindow(ArchiveFile& file, uint8_t* buffer, uint32_t count) {
  uint32_t got = 0;
  Guard(file.run_, [&]() -> uint16_t {
    got = 0;
    if (!file.open_) return FileNotOpen;
    if (file.position_ >= LargestPosition) return 0;
    uint32_t most =
        static_cast<uint32_t>(std::min<uint64_t>(count, LargestPosition - file.position_));
    if (most == 0) return 0;
    // Staged bytes among those read go to disk first.
    if (file.stagedFrom_ < file.position_ + uint64_t{most} && file.position_ < file.stagedTo_) {
      if (uint16_t result = file.WriteStaged()) return result;
    }
    uint16_t result = file.run_.host.ReadAt(file.handle_, file.position_, buffer, most, got);
    if (result != 0) {
      got = 0;
      return result;
    }
    file.position_ = Advance(file.position_, got);
    return 0;
  });
  return got;
}

uint32_t WriteBlock(ArchiveFile& file, const uint8_t* buffer, uint32_t count) {
  uint32_t put = 0;
  Guard(file.run_, [&]() -> uint16_t {
    put = 0;
    if (!file.open_) return FileNotOpen;
    if (uint16_t staged = file.WriteStaged()) return staged;
    uint16_t result = file.run_.host.WriteAt(file.handle_, file.position_, buffer, count, put);
    if (put > 0) ++file.writes_;
    if (put > 0 && file.windowFilled_) {
      // Keep the window true to what is now on disk.
      uint64_t begin = file.position_, end = begin + put;
      uint64_t windowEnd = file.windowStart_ + file.windowLength_;
      if (end > windowEnd) {
        file.windowFilled_ = false;
      } else if (begin < windowEnd && end > file.windowStart_) {
        uint64_t from = std::max(begin, file.windowStart_);
        std::memcpy(file.window_.data() + (from - file.windowStart_), buffer + (from - begin),
                    end - from);
      }
    }
    if (result == 0) file.position_ = Advance(file.position_, put);
    return result;
  });
  return put;
}

void StageWrite(ArchiveFile& file, const uint8_t* buffer, uint32_t count) {
  const uint64_t begin = file.position_, end = begin + count;
  if (count == 0 || !file.open_ || !file.windowFilled_ || begin < file.windowStart_ ||
      end > file.windowStart_ + file.windowLength_) {
    WriteBlock(file, buffer, count);
    return;
  }
  std::memcpy(file.window_.data() + (begin - file.windowStart_), buffer, count);
  if (file.stagedFrom_ == file.stagedTo_) {
    file.stagedFrom_ = begin;
    file.stagedTo_ = end;
  } else {
    file.stagedFrom_ = std::min(file.stagedFrom_, begin);
    file.stagedTo_ = std::max(file.stagedTo_, end);
  }
  ++file.writes_;
  file.position_ = Advance(file.position_, count);
}

void FlushWrites(ArchiveFile& file) {
  Guard(file.run_, [&]() -> uint16_t { return file.open_ ? file.WriteStaged() : 0; });
}

void SeekTo(ArchiveFile& file, uint64_t position) {
  // An open archive's seek is a position and cannot fail.
  if (file.open_) {
    file.position_ = position;
    return;
  }
  Guard(file.run_, [&]() -> uint16_t {
    if (!file.open_) return FileNotOpen;
    file.position_ = position;
    return 0;
  });
}

uint64_t CurrentPosition(const ArchiveFile& file) { return file.position_; }

std::string TimesLostNotice(const RunContext& run, const std::string& path) {
  std::string notice;
  MakeTimesLostNotice(run, path, notice);
  return notice;
}

void CloseKeepingTime(ArchiveFile& file) {
  // After the last write and right before the close, so the close leaves the old times.
  if (file.open_) FlushWrites(file);
  if (file.open_) {
    std::string reason;
    // A failure is told on standard error and goes to no error class: the report line and
    // the exit code, which scripts read, stay as they are, and no one is asked.
    if (file.run_.host.SetStamp(file.handle_, file.stamp_, reason) != 0) {
      file.run_.host.WriteError(TimesLostNotice(file.run_, file.path_) + reason);
    }
  }
  Guard(file.run_, [&]() -> uint16_t {
    if (!file.open_) return FileNotOpen;
    file.open_ = false;
    file.windowFilled_ = false;
    return file.run_.host.CloseArchive(file.handle_);
  });
}

IoVerdict ClassifyIoError(RunContext& run, uint16_t result) {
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
    run.console.Line(message);
  } else {
    run.console.Line("   *** Fatal I/O Error " + std::to_string(result) + " !");
  }
  if (asks && !run.Switches.BbsMode) verdict.Retry = AskAbortOrRetry(run);
  return verdict;
}

bool AskAbortOrRetry(RunContext& run) {
  run.host.BeginKeys();
  run.console.Write("(A)bort or (R)etry?   ");
  run.console.Flush();
  bool retry = false;
  for (;;) {
    int key = run.host.ReadKey();
    if (key < 0) break;  // no one can ever answer: abort rather than wait
    if (key >= 'a' && key <= 'z') key = key - 'a' + 'A';
    if (key == 'A') break;
    if (key == 'R') {
      retry = true;
      break;
    }
  }
  run.host.EndKeys();
  run.console.Line();
  return retry;
}

void TerminateAbnormally(RunContext& run) {
  run.console.Line();
  run.console.Line("Pelmorix Terminated Abnormally.");
  // Under /E an abnormal end is told as a bad archive; without it as the one error level.
  run.host.Exit(run.Switches.ExtendedLevels ? static_cast<int>(Level::BadArchive) : 1);
  std::abort();  // a host's Exit never returns
}

}  // namespace pelmorix
