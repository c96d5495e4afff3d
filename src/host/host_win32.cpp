// The Windows host: Win32 file, console and environment calls behind the one host interface.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <conio.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/wildcard.h"

namespace pelmorix {
namespace {

enum class Direction { Reading, Writing, Other };

// Win32 codes 1 to 99 are the MS-DOS codes; the critical-error codes 19 to 31 become 150
// to 162. Codes of 100 and more would collide with the program's own numbers, so the
// few that mean what a DOS code means are given that code, the rest 162.
uint16_t ResultFor(DWORD error, Direction direction) {
  switch (error) {
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return DiskFull;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return PathNotFound;
    case ERROR_CANT_RESOLVE_FILENAME:
      return AccessDenied;
    case ERROR_NEGATIVE_SEEK:
      return SeekError;
    case ERROR_NO_MEDIA_IN_DRIVE:
    case ERROR_DEVICE_NOT_CONNECTED:
      return DriveNotReady;
    case ERROR_IO_DEVICE:
      return direction == Direction::Writing ? WriteFault : DiskReadError;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:  // what Wine gives for a pipe without a reader
      return DiskFull;  // the reader of standard output went away, as EPIPE does on POSIX
    default:
      break;
  }
  if (error >= ERROR_WRITE_PROTECT && error <= ERROR_GEN_FAILURE) {
    return static_cast<uint16_t>(WriteProtected + (error - ERROR_WRITE_PROTECT));
  }
  if (error >= 1 && error <= 99) return static_cast<uint16_t>(error);
  return GeneralFailure;
}

uint16_t LastResult(Direction direction) { return ResultFor(GetLastError(), direction); }

// FILETIME counts 100 ns ticks from 1601; FileStamp holds seconds and nanoseconds from
// 1970. Every tick count goes there and back unchanged.
constexpr int64_t TicksPerSecond = 10'000'000;
constexpr int64_t TicksFrom1601To1970 = 116'444'736'000'000'000;

void SplitTicks(const FILETIME& time, int64_t& seconds, int64_t& nanoseconds) {
  uint64_t raw = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  int64_t ticks = static_cast<int64_t>(raw) - TicksFrom1601To1970;
  int64_t whole = ticks / TicksPerSecond;
  int64_t part = ticks % TicksPerSecond;
  if (part < 0) {  // before 1970: keep the nanoseconds in 0 .. 999999999
    part += TicksPerSecond;
    --whole;
  }
  seconds = whole;
  nanoseconds = part * 100;
}

FileStamp StampOf(const FILETIME& written, const FILETIME& accessed) {
  FileStamp stamp;
  SplitTicks(written, stamp.ModifiedSeconds, stamp.ModifiedNanoseconds);
  SplitTicks(accessed, stamp.AccessedSeconds, stamp.AccessedNanoseconds);
  return stamp;
}

// The system's words for an error, without the line end it comes with.
std::string ReasonText(DWORD error) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, text, sizeof text, nullptr);
  std::string reason(text, length);
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason.empty() ? "Windows error " + std::to_string(error) : reason;
}

FILETIME JoinTicks(int64_t seconds, int64_t nanoseconds) {
  int64_t ticks = seconds * TicksPerSecond + nanoseconds / 100 + TicksFrom1601To1970;
  uint64_t raw = static_cast<uint64_t>(ticks);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(raw & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(raw >> 32);
  return time;
}

OVERLAPPED At(uint64_t position) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(position >> 32);
  return where;
}

// Reads at `position` until `count` bytes are in or the file ends there.
uint16_t ReadFileAt(HANDLE file, uint64_t position, uint8_t* buffer, uint32_t count,
                    uint32_t& got) {
  got = 0;
  while (got < count) {
    OVERLAPPED where = At(position + got);
    DWORD chunk = 0;
    if (!ReadFile(file, buffer + got, count - got, &chunk, &where)) {
      DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;  // at or past the end: a short read
      return ResultFor(error, Direction::Reading);
    }
    if (chunk == 0) break;
    got += chunk;
  }
  return 0;
}

uint16_t WriteFileAt(HANDLE file, uint64_t position, const uint8_t* buffer, uint32_t count,
                     uint32_t& put) {
  put = 0;
  while (put < count) {
    OVERLAPPED where = At(position + put);
    DWORD chunk = 0;
    if (!WriteFile(file, buffer + put, count - put, &chunk, &where)) {
      return LastResult(Direction::Writing);
    }
    if (chunk == 0) break;  // a short write is no failure: the count tells
    put += chunk;
  }
  return 0;
}

// Appends at the end of the file in one call, as a handle opened for appending would, so
// that entries of runs sharing the log never overwrite each other.
uint16_t AppendFileAt(HANDLE file, std::string_view bytes, size_t& put) {
  OVERLAPPED end{};
  end.Offset = 0xFFFFFFFFu;
  end.OffsetHigh = 0xFFFFFFFFu;
  DWORD chunk = 0;
  BOOL written = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &chunk, &end);
  put = chunk;
  if (!written) return LastResult(Direction::Writing);
  if (chunk != bytes.size()) return WriteFault;
  return 0;
}

// Writes everything through a handle that has no positions (a console, pipe or device)
// or whose own file pointer is where the bytes belong; `put`, where given, counts them.
uint16_t WriteAll(HANDLE file, std::string_view bytes, size_t* put = nullptr) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 0x10000000));
    if (!WriteFile(file, bytes.data() + done, want, &chunk, nullptr)) {
      return LastResult(Direction::Writing);
    }
    if (chunk == 0) return WriteFault;
    done += chunk;
    if (put != nullptr) *put = done;
  }
  return 0;
}

bool IsReadOnlyOnDisk(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Which file on which volume a handle is open on.
struct FileIdentity {
  bool Known = false;
  DWORD Volume = 0;
  DWORD IndexHigh = 0;
  DWORD IndexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity Identity(const BY_HANDLE_FILE_INFORMATION& facts) {
  return FileIdentity{true, facts.dwVolumeSerialNumber, facts.nFileIndexHigh, facts.nFileIndexLow};
}

// The console's Ctrl-C, Ctrl-Break and close arrive on a thread of their own: the program's
// file work and the end of the run take turns through this lock, so an end never meets a
// piece half-written, and once it has begun the run touches no file again.
CRITICAL_SECTION fileLock;

class Locked {
 public:
  Locked() { EnterCriticalSection(&fileLock); }
  ~Locked() { LeaveCriticalSection(&fileLock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

class Win32Host;
Win32Host* endingHost = nullptr;
BOOL WINAPI EndOnConsoleEvent(DWORD event);

class Win32Host final : public Host {
 public:
  Win32Host() {
    InitializeCriticalSection(&fileLock);
    endingHost = this;
    SetConsoleCtrlHandler(EndOnConsoleEvent, TRUE);
  }
  /// Gives the open archive its times from the open back, closes it, and puts the logs
  /// still open on disk and closes them. Called with the file lock held.
  void EndRun();

  std::vector<std::string> Arguments() override;
  std::optional<std::string> Environment(const std::string& name) override;
  FoundFiles FindFiles(const std::string& directoryPart, const std::string& pattern) override;

  uint16_t OpenArchive(const FoundFile& found, HostHandle& handle, FileStamp& stamp,
                       uint64_t& size) override;
  uint16_t ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                  uint32_t& got) override;
  uint16_t WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer, uint32_t count,
                   uint32_t& put) override;
  uint16_t SetStamp(HostHandle handle, const FileStamp& stamp, std::string& reason) override;
  void SetTimesLostNotice(std::string_view notice) override { timesLostNotice_ = notice; }
  uint16_t CloseArchive(HostHandle handle) override;

  uint16_t OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) override;
  uint16_t ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                   uint32_t& got) override;
  uint16_t TruncateLog(HostHandle handle, uint64_t size) override;
  uint16_t AppendLog(HostHandle handle, std::string_view data, size_t& put) override;
  uint16_t SyncLog(HostHandle handle) override;
  void CloseLog(HostHandle handle) override;

  uint16_t WriteOutput(std::string_view bytes) override;
  void WriteError(std::string_view line) override;
  void BeginKeys() override;
  int ReadKey() override;
  void EndKeys() override;

  bool HasDriveLetters() const override { return true; }
  void TimeOfDay(int& hour, int& minute) override;
  [[noreturn]] void Exit(int code) override;

 private:
  struct Slot {
    HANDLE File = INVALID_HANDLE_VALUE;
    bool IsDevice = false;
    bool IsArchive = false;
  };

  // HostHandle is an int; Win32 handles live in this table and the int is their index.
  HostHandle Keep(HANDLE file, bool isDevice, bool isArchive = false);
  Slot* Find(HostHandle handle);
  HANDLE Release(HostHandle handle);

  std::vector<Slot> slots_;
  FileIdentity archiveIdentity_;  // the archive open now or closed last
  FileStamp archiveStamp_;        // the open archive's times at its open
  std::string timesLostNotice_;
  bool keysFromConsole_ = false;
};

HostHandle Win32Host::Keep(HANDLE file, bool isDevice, bool isArchive) {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].File == INVALID_HANDLE_VALUE) {
      slots_[i] = Slot{file, isDevice, isArchive};
      return static_cast<HostHandle>(i);
    }
  }
  slots_.push_back(Slot{file, isDevice, isArchive});
  return static_cast<HostHandle>(slots_.size() - 1);
}

Win32Host::Slot* Win32Host::Find(HostHandle handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= slots_.size()) return nullptr;
  Slot& slot = slots_[static_cast<size_t>(handle)];
  return slot.File == INVALID_HANDLE_VALUE ? nullptr : &slot;
}

HANDLE Win32Host::Release(HostHandle handle) {
  Slot* slot = Find(handle);
  if (slot == nullptr) return INVALID_HANDLE_VALUE;
  HANDLE file = slot->File;
  *slot = Slot{};
  return file;
}

std::vector<std::string> Win32Host::Arguments() {
  const char* line = GetCommandLineA();
  std::vector<std::string> arguments;
  if (line == nullptr) return arguments;
  std::string_view text(line);
  auto separator = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  // The program name ends at the first separator outside double quotes, as the C
  // runtime reads it, so a quoted path with blanks in it is dropped whole.
  size_t at = 0;
  bool quoted = false;
  while (at < text.size() && (quoted || !separator(text[at]))) {
    if (text[at] == '"') quoted = !quoted;
    ++at;
  }
  // The rest is split with no quoting at all: quotes are ordinary characters here.
  while (at < text.size()) {
    while (at < text.size() && separator(text[at])) ++at;
    size_t start = at;
    while (at < text.size() && !separator(text[at])) ++at;
    if (at > start) arguments.emplace_back(text.substr(start, at - start));
  }
  return arguments;
}

std::optional<std::string> Win32Host::Environment(const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD length =
        GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.assign(length, '\0');  // too small: length is the size needed, the zero included
  }
}

FoundFiles Win32Host::FindFiles(const std::string& directoryPart, const std::string& pattern) {
  NameList names;
  // Every name in the folder, matched here: the system's own matching also looks at
  // short names and has rules of its own for dots, so it would differ from other hosts.
  std::string everything = directoryPart + "*";
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA(everything.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A folder with nothing in it (a drive's root) is no failure; any other error is told.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return FoundFiles();
    return FoundFiles::NotListed(ReasonText(error));
  }
  constexpr DWORD NotOrdinary = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                                FILE_ATTRIBUTE_REPARSE_POINT;
  DWORD ended = ERROR_NO_MORE_FILES;
  for (;;) {
    bool ordinary = (entry.dwFileAttributes & NotOrdinary) == 0;
    std::string_view name(entry.cFileName);
    if (ordinary && MatchesWildcard(name, pattern) && !names.Add(name)) break;
    if (!FindNextFileA(search, &entry)) {
      ended = GetLastError();
      break;
    }
  }
  FindClose(search);
  // The listing broke off: what it gave is not the folder.
  if (ended != ERROR_NO_MORE_FILES) return FoundFiles::NotListed(ReasonText(ended));
  names.Sort();
  return FoundFiles(directoryPart, -1, std::move(names));
}

uint16_t Win32Host::OpenArchive(const FoundFile& found, HostHandle& handle, FileStamp& stamp,
                                uint64_t& size) {
  Locked held;
  const std::string& path = found.Path;
  // The read-only attribute is looked at before the sharing check can refuse, and it
  // refuses also where the user could write the file anyway (an administrator, Wine's root).
  if (IsReadOnlyOnDisk(path)) return AccessDenied;
  // Share mode 0: while the archive is open, no other process can read or write it, and
  // an archive another process holds open fails with the system's sharing violation.
  // A reparse point (a link) swapped in for the file found is opened as itself and refused.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastResult(Direction::Other);
  // The facts first: under Wine 8 (as the Windows tests show) asking for the type moves the
  // access time.
  BY_HANDLE_FILE_INFORMATION facts;
  bool ordinary = GetFileInformationByHandle(file, &facts) && GetFileType(file) == FILE_TYPE_DISK &&
                  (facts.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                                             FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!ordinary) {
    CloseHandle(file);
    return AccessDenied;
  }
  handle = Keep(file, false, true);
  archiveIdentity_ = Identity(facts);
  // The times to restore are the open file's, not the listing's.
  archiveStamp_ = StampOf(facts.ftLastWriteTime, facts.ftLastAccessTime);
  stamp = archiveStamp_;
  size = (uint64_t{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow;
  return 0;
}

uint16_t Win32Host::ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                           uint32_t& got) {
  Locked held;
  got = 0;
  Slot* slot = Find(handle);
  if (slot == nullptr) return InvalidHandle;
  return ReadFileAt(slot->File, position, buffer, count, got);
}

uint16_t Win32Host::WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer,
                            uint32_t count, uint32_t& put) {
  Locked held;
  put = 0;
  Slot* slot = Find(handle);
  if (slot == nullptr) return InvalidHandle;
  return WriteFileAt(slot->File, position, buffer, count, put);
}

uint16_t Win32Host::SetStamp(HostHandle handle, const FileStamp& stamp, std::string& reason) {
  Locked held;
  Slot* slot = Find(handle);
  if (slot == nullptr) return InvalidHandle;
  FILETIME modified = JoinTicks(stamp.ModifiedSeconds, stamp.ModifiedNanoseconds);
  FILETIME accessed = JoinTicks(stamp.AccessedSeconds, stamp.AccessedNanoseconds);
  if (!SetFileTime(slot->File, nullptr, &accessed, &modified)) {
    DWORD error = GetLastError();
    reason = ReasonText(error);
    return ResultFor(error, Direction::Other);
  }
  return 0;
}

uint16_t Win32Host::CloseArchive(HostHandle handle) {
  Locked held;
  HANDLE file = Release(handle);
  if (file == INVALID_HANDLE_VALUE) return InvalidHandle;
  return CloseHandle(file) ? 0 : LastResult(Direction::Writing);
}

uint16_t Win32Host::OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) {
  Locked held;
  // A log that is the archive open now, or the one just closed, is refused: written into
  // the archive, its line would land behind the end record, and dropping an end-of-file
  // mark there would cut the comment short. Asking for attributes only reads nothing, so
  // the archive keeps its access time too.
  if (archiveIdentity_.Known) {
    HANDLE probe = CreateFileA(
        name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      BY_HANDLE_FILE_INFORMATION facts;
      bool same = GetFileInformationByHandle(probe, &facts) && Identity(facts) == archiveIdentity_;
      CloseHandle(probe);
      if (same) return SharingViolation;
    }
  }
  // Others may read and write the log meanwhile, as in the old compatibility mode. A reparse
  // point (a link) is opened as itself and refused below: whoever may write the log's
  // folder could point it at any file. Opened or created in one call, so that runs
  // starting together on a new log all get it.
  HANDLE file = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastResult(Direction::Other);
  info = LogFileInfo{};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    info.IsDevice = true;
  } else {
    BY_HANDLE_FILE_INFORMATION facts;
    if (!GetFileInformationByHandle(file, &facts)) {
      uint16_t result = LastResult(Direction::Reading);
      CloseHandle(file);
      return result;
    }
    // Wine lets its root user write a read-only file; the attribute is what counts.
    constexpr DWORD NotWritten =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((facts.dwFileAttributes & NotWritten) != 0) {
      CloseHandle(file);
      return AccessDenied;
    }
    info.Size = (uint64_t{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow;
  }
  handle = Keep(file, info.IsDevice);
  return 0;
}

uint16_t Win32Host::ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                            uint32_t& got) {
  return ReadAt(handle, position, buffer, count, got);
}

uint16_t Win32Host::TruncateLog(HostHandle handle, uint64_t size) {
  Locked held;
  Slot* slot = Find(handle);
  if (slot == nullptr) return InvalidHandle;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(slot->File, to, nullptr, FILE_BEGIN) || !SetEndOfFile(slot->File)) {
    return LastResult(Direction::Writing);
  }
  return 0;
}

uint16_t Win32Host::AppendLog(HostHandle handle, std::string_view data, size_t& put) {
  Locked held;
  put = 0;
  Slot* slot = Find(handle);
  if (slot == nullptr) return InvalidHandle;
  if (!slot->IsDevice) return AppendFileAt(slot->File, data, put);
  return WriteAll(slot->File, data, &put);
}

uint16_t Win32Host::SyncLog(HostHandle handle) {
  Locked held;
  Slot* slot = Find(handle);
  if (slot == nullptr) return InvalidHandle;
  if (slot->IsDevice) return 0;  // a console or port holds nothing to put on a disk
  return FlushFileBuffers(slot->File) ? 0 : LastResult(Direction::Writing);
}

void Win32Host::CloseLog(HostHandle handle) {
  Locked held;
  HANDLE file = Release(handle);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

uint16_t Win32Host::WriteOutput(std::string_view bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return InvalidHandle;
  return WriteAll(out, bytes);
}

void Win32Host::WriteError(std::string_view line) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  // No memory asked for: the line that says memory ran out comes here.
  if (WriteAll(err, line) == 0) WriteAll(err, "\r\n");
}

void Win32Host::BeginKeys() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  keysFromConsole_ = in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
  // Only a console's waiting keys are thrown away; a script's piped answers are kept.
  if (keysFromConsole_) FlushConsoleInputBuffer(in);
}

int Win32Host::ReadKey() {
  if (keysFromConsole_) {
    int key = _getch();
    // A function or cursor key comes as 0 or E0h and a scan code; the scan code of F7 is
    // the code of 'A' and that of Insert the code of 'R', so it must not count as a key.
    if (key == 0 || key == 0xE0) {
      _getch();
      return 0;
    }
    return key & 0xFF;
  }
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
  unsigned char byte = 0;
  DWORD got = 0;
  if (!ReadFile(in, &byte, 1, &got, nullptr) || got == 0) return -1;
  return byte;
}

void Win32Host::EndKeys() { keysFromConsole_ = false; }

void Win32Host::TimeOfDay(int& hour, int& minute) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  hour = now.wHour;
  minute = now.wMinute;
}

// The one end of every run: the archive still open gets its times from the open back and
// is closed, and the logs still open are put on disk and closed.
void Win32Host::EndRun() {
  for (Slot& slot : slots_) {
    if (slot.File == INVALID_HANDLE_VALUE) continue;
    if (slot.IsArchive) {
      FILETIME modified =
          JoinTicks(archiveStamp_.ModifiedSeconds, archiveStamp_.ModifiedNanoseconds);
      FILETIME accessed =
          JoinTicks(archiveStamp_.AccessedSeconds, archiveStamp_.AccessedNanoseconds);
      if (!SetFileTime(slot.File, nullptr, &accessed, &modified)) {
        WriteError(timesLostNotice_ + ReasonText(GetLastError()));
      }
    } else if (!slot.IsArchive && !slot.IsDevice) {
      FlushFileBuffers(slot.File);
    }
    CloseHandle(slot.File);
    slot = Slot{};
  }
}

void Win32Host::Exit(int code) {
  EnterCriticalSection(&fileLock);  // held to the end
  EndRun();
  ExitProcess(static_cast<UINT>(code));
}

BOOL WINAPI EndOnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  EnterCriticalSection(&fileLock);  // held to the end: the run touches no file again
  if (endingHost != nullptr) endingHost->EndRun();
  // Not handled here: the system's own handling then ends the process as it would have.
  return FALSE;
}

}  // namespace

std::unique_ptr<Host> MakeHost(int, char**) { return std::make_unique<Win32Host>(); }

}  // namespace pelmorix
