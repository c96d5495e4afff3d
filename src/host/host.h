// The one interface between Pelmorix and the operating system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmorix {

/// A file's modification and access times with the full precision of the host.
struct FileStamp {
  int64_t ModifiedSeconds = 0;
  int64_t ModifiedNanoseconds = 0;
  int64_t AccessedSeconds = 0;
  int64_t AccessedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

/// One match of a file search: the name as the directory holds it, its times, and the path
/// that opens it, in the host's own form.
struct FoundFile {
  std::string Name;
  FileStamp Stamp;
  std::string Path;
};

/// What an opened log file is.
struct LogFileInfo {
  bool IsDevice = false;  ///< a character device or pipe: written directly, never searched
  uint64_t Size = 0;
};

using HostHandle = int;

/// Every service Pelmorix takes from the operating system. All result numbers are the
/// program's 16-bit I/O result numbers (0 for success), already mapped from the host's errors.
class Host {
 public:
  virtual ~Host() = default;

  /// The command-line arguments after the program name, split at bytes of value 32 or less.
  virtual std::vector<std::string> Arguments() = 0;
  /// The value of an environment variable, or nothing when it is not set.
  virtual std::optional<std::string> Environment(const std::string& name) = 0;

  /// Ordinary files in the folder named by `directoryPart` (as typed, backslashes and all;
  /// empty for the current folder) whose names match `pattern`, in ascending byte order.
  virtual std::vector<FoundFile> FindFiles(const std::string& directoryPart,
                                           const std::string& pattern) = 0;

  /// Opens an existing archive, by a FoundFile's Path, for reading and writing with other
  /// processes locked out.
  virtual uint16_t OpenArchive(const std::string& path, HostHandle& handle) = 0;
  /// Reads up to `count` bytes at `position`; `got` is how many arrived (fewer only at the end).
  virtual uint16_t ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                          uint32_t& got) = 0;
  /// Writes `count` bytes at `position`; `put` is how many were written.
  virtual uint16_t WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer,
                           uint32_t count, uint32_t& put) = 0;
  /// Sets the archive's times through its handle.
  virtual uint16_t SetStamp(HostHandle handle, const FileStamp& stamp) = 0;
  /// Closes an archive; the handle is released whatever the result.
  virtual uint16_t CloseArchive(HostHandle handle) = 0;

  /// Opens an existing log file for reading and writing, never creating it.
  virtual uint16_t OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) = 0;
  /// Creates a new, empty log file.
  virtual uint16_t CreateLog(const std::string& name, HostHandle& handle) = 0;
  virtual uint16_t ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                           uint32_t& got) = 0;
  /// Cuts the log file to `size` bytes.
  virtual uint16_t TruncateLog(HostHandle handle, uint64_t size) = 0;
  /// Appends `data` at the end of the log with one write.
  virtual uint16_t AppendLog(HostHandle handle, std::string_view data) = 0;
  /// Puts what was written on disk.
  virtual uint16_t SyncLog(HostHandle handle) = 0;
  virtual void CloseLog(HostHandle handle) = 0;

  /// Hands bytes to standard output at once; a nonzero result ends the run.
  virtual uint16_t WriteOutput(std::string_view bytes) = 0;
  /// Gets the console ready for single keys and throws away keys already waiting.
  virtual void BeginKeys() = 0;
  /// Waits for one key and gives its byte, or -1 when no key can ever come.
  virtual int ReadKey() = 0;
  /// Puts the console back the way it was before `BeginKeys`.
  virtual void EndKeys() = 0;

  /// True where a drive colon ends a spec's directory part, as on DOS.
  virtual bool HasDriveLetters() const { return false; }

  /// The local time of day.
  virtual void TimeOfDay(int& hour, int& minute) = 0;

  /// Ends the process with `code`.
  [[noreturn]] virtual void Exit(int code) = 0;
};

/// The host of the machine the program was built for.
std::unique_ptr<Host> MakeHost(int argc, char** argv);

}  // namespace pelmorix
