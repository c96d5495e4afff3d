// A host held in memory, for the unit tests and the fuzz targets: files with times, scripted
// failures, scripted keys, a settable clock, captured standard output and a record of every
// call. Set strict, it serves one clean walk of one archive for a fuzzer: any call such a
// walk never makes ends the process with a message instead of being answered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace pelmorix::testing {

/// Thrown by MemoryHost::Exit so that a test can catch the end of the run.
struct ExitCalled {
  int code;
};

/// Every host operation, for scripting results and reading the call record.
enum class Op {
  Arguments,
  Environment,
  FindFiles,
  OpenArchive,
  ReadAt,
  WriteAt,
  SetStamp,
  CloseArchive,
  OpenLog,
  ReadLog,
  TruncateLog,
  AppendLog,
  SyncLog,
  CloseLog,
  WriteOutput,
  WriteError,
  BeginKeys,
  ReadKey,
  EndKeys,
  TimeOfDay,
  Exit,  // stays last: OpCount counts on it
};
inline constexpr size_t OpCount = static_cast<size_t>(Op::Exit) + 1;

/// One call the program made, with what it passed and what it got.
struct Call {
  explicit Call(Op o) : op(o) {}
  Op op;
  HostHandle handle = -1;
  uint64_t position = 0;
  uint64_t count = 0;
  std::string name;  ///< path, log name, variable name or search pattern
  std::string data;  ///< bytes written (WriteAt, AppendLog, WriteOutput)
  uint16_t result = 0;
  int key = 0;  ///< ReadKey's answer, Exit's code
};

/// A file of the disk in memory.
struct MemoryFile {
  std::string data;
  FileStamp stamp;
  bool readOnly = false;  ///< opening it for writing fails with 5
  bool device = false;    ///< a character device: a log is written to it directly
  /// Bytes written at or past this offset are taken and dropped, so that a test can write
  /// near 4 GiB without holding the file in memory.
  uint64_t keptBelow = UINT64_MAX;
};

class MemoryHost : public Host {
 public:
  /// What a strict host lets the program open: the one archive and the one comment log.
  struct CleanWalk {
    std::string archive;
    std::string log;
  };
  // What the program is given.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  /// Files by the path the program names them with (backslashes as typed).
  std::map<std::string, MemoryFile> files;
  // Vectors rather than deques, which allocate even when empty: a fuzzer makes hosts by
  // the hundred thousand.
  /// Keys typed before the question, first key first; BeginKeys throws them away.
  std::vector<int> typeAhead;
  /// Keys typed after BeginKeys, one per ReadKey; when used up ReadKey gives -1.
  std::vector<int> keys;
  int hour = 0;
  int minute = 0;
  /// Whether a drive colon ends a spec's directory part.
  bool driveLetters = false;
  /// Why every folder cannot be listed, when not empty: each search then finds nothing.
  std::string listingFailure;
  /// How many bytes an AppendLog scripted to fail writes before it fails, as a write cut
  /// short by a full disk does.
  size_t failingAppendPuts = 0;
  /// Thrown by the next ReadAt of an archive when set, as an allocation that fails.
  bool readThrowsBadAlloc = false;
  /// The modification time a write gives a file, as a real disk would.
  int64_t writeSeconds = 2000000000;

  // What the program did.
  std::string out;                      ///< standard output as handed over
  std::vector<std::string> errorLines;  ///< lines written to standard error
  std::string timesLostNotice;          ///< as last handed over by the program
  /// The reason SetStamp gives when it is scripted to fail.
  std::string_view stampFailure = "Operation not permitted";
  std::vector<Call> calls;  ///< every call in order, while `record` is on
  /// Off, nothing goes into `calls` and no written bytes are copied, for a fuzzer's speed;
  /// Made still counts.
  bool record = true;

  /// When set, a call a clean walk of `archive` with the comment log `log` never makes ends
  /// the process through Fail instead of being answered: an open of another file, of the
  /// archive while it is open or of the log while it is open, an I/O call on a handle that is not
  /// open as an archive or a log, a write that would grow a file, a file search, a line on standard
  /// error, a key, the end of the run.
  std::optional<CleanWalk> strict;

  /// The next calls of `op` give these result numbers in turn (0: perform the call).
  void Script(Op op, const std::vector<uint16_t>& results);
  /// All recorded calls of `op`, in order.
  std::vector<Call> CallsOf(Op op) const;
  size_t CountOf(Op op) const;
  /// How many calls of `op` the program made since the host was made, recorded or not.
  size_t Made(Op op) const { return made_[static_cast<size_t>(op)]; }
  /// Index in `calls` of the first call of `op`, or calls.size() when there is none.
  size_t FirstIndexOf(Op op) const;
  /// Handles currently open, archives and logs together.
  size_t OpenHandles() const { return open_.size(); }
  /// Adds a file with the given bytes and times.
  MemoryFile& AddFile(const std::string& path, std::string_view data, FileStamp stamp = {});
  /// The bytes of a file; an empty string when there is no such file.
  std::string Data(const std::string& path) const;
  /// Whether a file is open as an archive.
  bool IsOpenArchive(const std::string& path) const;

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
  void SetTimesLostNotice(std::string_view notice) override;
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
  bool HasDriveLetters() const override { return driveLetters; }
  void TimeOfDay(int& hour, int& minute) override;
  [[noreturn]] void Exit(int code) override;

 private:
  enum class Kind { Archive, Log };
  struct OpenFile {
    std::string path;
    Kind kind;
  };
  // Counts a call and, while `record` is on, adds it to `calls`.
  void Record(const Call& call);
  uint16_t TakeScripted(Op op);
  bool IsOpen(const std::string& path, Kind kind) const;
  MemoryFile* FileOf(HostHandle handle, Kind kind);
  // FileOf for a call that needs the file; a strict host fails when there is none.
  MemoryFile* OpenFileFor(const char* call, HostHandle handle, Kind kind);
  // One read of an archive or a log, recorded and scripted alike.
  uint16_t ReadFile(Op op, Kind kind, HostHandle handle, uint64_t position, uint8_t* buffer,
                    uint32_t count, uint32_t& got);
  HostHandle NewHandle(const std::string& path, Kind kind);

  std::map<Op, std::deque<uint16_t>> script_;
  std::map<HostHandle, OpenFile> open_;
  HostHandle nextHandle_ = 3;
  std::array<size_t, OpCount> made_{};
  int keysPastEnd_ = 0;
};

/// Matches a file name against a search pattern the way the host's search does: ASCII case
/// ignored, * and ?, a trailing ".*" also matching names without a dot, a trailing dot
/// matching only names without one.
bool MatchesPattern(std::string_view pattern, std::string_view name);

/// Prints what went wrong and aborts, so that a fuzzer keeps the input.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pelmorix::testing

namespace pelmorix {

class ArchiveFile;

/// Opens the archive at `path`, a host path, into `file` as though a search had found it
/// there; gives the open's result number.
uint16_t OpenArchiveAt(ArchiveFile& file, const std::string& path);

}  // namespace pelmorix
