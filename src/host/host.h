// The one interface between Pelmorix and the operating system.
#pragma once

#include <algorithm>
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

using HostHandle = int;

/// One match of a file search: the name as the directory holds it, the path that opens it
/// in the host's own form, and the host's handle on the folder that was listed (-1 for
/// none), good until the next search.
struct FoundFile {
  std::string Name;
  std::string Path;
  HostHandle Folder = -1;
};

/// Names side by side in one block: a folder of 100,000 names costs little more than the
/// names themselves.
class NameList {
 public:
  /// Adds a name; false (and nothing added) once the block would pass 4 GiB.
  bool Add(std::string_view name) {
    if (name.size() > UINT32_MAX - names_.size()) return false;
    spans_.push_back(
        {Key(name), static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size())});
    names_.append(name);
    return true;
  }
  /// Puts the names in ascending byte order.
  void Sort();
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](size_t i) const { return View(spans_[i]); }

 private:
  struct Span {
    uint64_t Key;  // the first eight bytes, as Key gives them
    uint32_t Start;
    uint32_t Length;
  };
  // The name's first eight bytes (zeros past a shorter name's end) as a number that orders
  // as they do: names whose keys differ are in the order of their keys, so a sort compares
  // most pairs by their keys alone.
  static uint64_t Key(std::string_view name) {
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i) {
      key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    }
    return key;
  }
  std::string_view View(const Span& span) const {
    return std::string_view(names_).substr(span.Start, span.Length);
  }
  std::string names_;
  std::vector<Span> spans_;
};

/// The matches of one file search: names of a listing, picked without copying them, and
/// the path part and folder they share.
class FoundFiles {
 public:
  FoundFiles() = default;
  /// No matches, because the folder could not be listed, for the host's `reason`.
  static FoundFiles NotListed(std::string reason) {
    FoundFiles none;
    none.failure_ = std::move(reason);
    return none;
  }
  /// Why the folder could not be listed, in the host's words; empty when it was.
  const std::string& Failure() const { return failure_; }
  /// Every name of `names`, in its order.
  FoundFiles(std::string pathPrefix, HostHandle folder, NameList names)
      : prefix_(std::move(pathPrefix)),
        folder_(folder),
        names_(std::make_shared<const NameList>(std::move(names))),
        all_(true) {}
  /// The names of `names` at `picks`, in that order.
  FoundFiles(std::string pathPrefix, HostHandle folder, std::shared_ptr<const NameList> names,
             std::vector<uint32_t> picks)
      : prefix_(std::move(pathPrefix)),
        folder_(folder),
        names_(std::move(names)),
        picks_(std::move(picks)) {}
  size_t size() const { return all_ ? names_->size() : picks_.size(); }
  bool empty() const { return size() == 0; }
  /// The match at `i`, made when asked for.
  FoundFile operator[](size_t i) const {
    std::string name((*names_)[all_ ? i : picks_[i]]);
    std::string path = prefix_ + name;
    return FoundFile{std::move(name), std::move(path), folder_};
  }

  class Iterator {
   public:
    Iterator(const FoundFiles& files, size_t at) : files_(&files), at_(at) {}
    FoundFile operator*() const { return (*files_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const FoundFiles* files_;
    size_t at_;
  };
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, size()); }

 private:
  std::string prefix_;
  HostHandle folder_ = -1;
  std::shared_ptr<const NameList> names_ = std::make_shared<const NameList>();
  std::vector<uint32_t> picks_;
  bool all_ = false;
  std::string failure_;
};

/// What an opened log file is.
struct LogFileInfo {
  bool IsDevice = false;  ///< a character device or pipe: written directly, never searched
  uint64_t Size = 0;
};

/// The program's 16-bit I/O result numbers that have a name: the MS-DOS error and
/// critical-error codes the hosts map their errors to, and the two the program gives itself.
/// 0 is success. A host may give other numbers too (Windows passes its codes 1 to 99 on as
/// they are), so results travel as plain numbers; unscoped, each name is its number.
enum IoResult : uint16_t {
  FileNotFound = 2,
  PathNotFound = 3,
  TooManyOpenFiles = 4,
  AccessDenied = 5,
  InvalidHandle = 6,
  SharingViolation = 32,
  DiskReadError = 100,
  DiskFull = 101,
  NoPathBound = 102,  ///< the program's own: an archive without a path to open
  FileNotOpen = 103,  ///< the program's own: an operation on an archive that is not open
  WriteProtected = 150,
  DriveNotReady = 152,
  CrcError = 154,
  SeekError = 156,
  SectorNotFound = 158,
  WriteFault = 160,
  ReadFault = 161,
  GeneralFailure = 162,
};

/// Every service Pelmorix takes from the operating system. All results are the program's
/// I/O result numbers (0 for success), already mapped from the host's errors.
class Host {
 public:
  virtual ~Host() = default;

  /// The command-line arguments after the program name, split at bytes of value 32 or less.
  virtual std::vector<std::string> Arguments() = 0;
  /// The value of an environment variable, or nothing when it is not set.
  virtual std::optional<std::string> Environment(const std::string& name) = 0;

  /// Ordinary files in the folder named by `directoryPart` (as typed, backslashes and all;
  /// empty for the current folder) whose names match `pattern`, in ascending byte order.
  virtual FoundFiles FindFiles(const std::string& directoryPart, const std::string& pattern) = 0;

  /// Opens an existing archive found by a search for reading and writing, with other
  /// processes locked out: the name within the listed folder where there is one, else the
  /// Path; a symbolic link or reparse point as the name is refused. `stamp` gets the times
  /// the open file has, which are the times to restore, and `size` its size.
  virtual uint16_t OpenArchive(const FoundFile& found, HostHandle& handle, FileStamp& stamp,
                               uint64_t& size) = 0;
  /// Reads up to `count` bytes at `position`; `got` is how many arrived (fewer only at the end).
  virtual uint16_t ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                          uint32_t& got) = 0;
  /// Writes `count` bytes at `position`; `put` is how many were written.
  virtual uint16_t WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer,
                           uint32_t count, uint32_t& put) = 0;
  /// Sets the archive's times through its handle; on a failure `reason` gets the host's
  /// words for it. Times the archive still has are not set again.
  virtual uint16_t SetStamp(HostHandle handle, const FileStamp& stamp, std::string& reason) = 0;
  /// The line (without its end) written to standard error, followed by the reason, when the
  /// open archive's times cannot be restored as the run ends.
  virtual void SetTimesLostNotice(std::string_view notice) = 0;
  /// Closes an archive; the handle is released whatever the result.
  virtual uint16_t CloseArchive(HostHandle handle) = 0;

  /// Opens a log file for reading and writing, creating it (empty) when it does not exist,
  /// in one call, so that runs starting together on a new log all get it; never follows a
  /// symbolic link or reparse point as its last component; every write appends.
  virtual uint16_t OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) = 0;
  /// Reads up to `count` bytes at `position`; `got` is how many arrived (fewer only at the end).
  virtual uint16_t ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                           uint32_t& got) = 0;
  /// Cuts the log file to `size` bytes.
  virtual uint16_t TruncateLog(HostHandle handle, uint64_t size) = 0;
  /// Appends `data` at the end of the log with one write, so that entries of concurrent
  /// runs never mix; `put` is how many of its bytes reached the log, also on a failure (a
  /// write cut short by a full disk or the file-size limit).
  virtual uint16_t AppendLog(HostHandle handle, std::string_view data, size_t& put) = 0;
  /// Puts what was written on disk.
  virtual uint16_t SyncLog(HostHandle handle) = 0;
  /// Closes a log; the handle is released whatever happens, and a failure is not told, as
  /// no failure of a log is.
  virtual void CloseLog(HostHandle handle) = 0;

  /// Hands bytes to standard output; a nonzero result ends the run. Where no one reads the
  /// output as it comes (a file, not a terminal or a pipe) the host may gather them first.
  virtual uint16_t WriteOutput(std::string_view bytes) = 0;
  /// Hands over what WriteOutput gathered, at once; a nonzero result ends the run.
  virtual uint16_t FlushOutput() { return 0; }
  /// Writes one line (given without its end) to standard error, after what standard output
  /// gathered; failures are ignored.
  virtual void WriteError(std::string_view line) = 0;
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

  /// Ends the process with `code`. Every end of the run comes here, and so does a signal
  /// that ends it (which is then raised again): gathered output is handed over (a failure
  /// then ends the run with its result number instead), the archive still open gets the
  /// times it had at its open back and is closed, logs still open are made durable and
  /// closed, and the terminal gets its mode back.
  [[noreturn]] virtual void Exit(int code) = 0;
};

/// The host of the machine the program was built for.
std::unique_ptr<Host> MakeHost(int argc, char** argv);

}  // namespace pelmorix
