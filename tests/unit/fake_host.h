// An in-memory host for the unit tests: files with times, scripted failures, scripted keys,
// a settable clock, captured standard output and a record of every call.
#pragma once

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

/// Thrown by FakeHost::Exit so that a test can catch the end of the run.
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
  CreateLog,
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
  Exit,
};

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

/// A file of the fake disk.
struct FakeFile {
  std::string data;
  FileStamp stamp;
  bool readOnly = false;  ///< opening it for writing fails with 5
  bool device = false;    ///< a character device: a log is written to it directly
  /// Bytes written at or past this offset are taken and dropped, so that a test can write
  /// near 4 GiB without holding the file in memory.
  uint64_t keptBelow = UINT64_MAX;
};

class FakeHost : public Host {
 public:
  // What the program is given.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  /// Files by the path the program names them with (backslashes as typed).
  std::map<std::string, FakeFile> files;
  /// Keys typed before the question; BeginKeys throws them away.
  std::deque<int> typeAhead;
  /// Keys typed after BeginKeys, one per ReadKey; when used up ReadKey gives -1.
  std::deque<int> keys;
  int hour = 0;
  int minute = 0;
  /// Whether a drive colon ends a spec's directory part.
  bool driveLetters = false;
  /// The modification time a write gives a file, as a real disk would.
  int64_t writeSeconds = 2000000000;

  // What the program did.
  std::string out;                      ///< standard output as handed over
  std::vector<std::string> errorLines;  ///< lines written to standard error
  std::string timesLostNotice;          ///< as last handed over by the program
  /// The reason SetStamp gives when it is scripted to fail.
  std::string stampFailure = "Operation not permitted";
  std::vector<Call> calls;  ///< every call in order

  /// The next calls of `op` give these result numbers in turn (0: perform the call).
  void Script(Op op, const std::vector<uint16_t>& results);
  /// All recorded calls of `op`, in order.
  std::vector<Call> CallsOf(Op op) const;
  size_t CountOf(Op op) const;
  /// Index in `calls` of the first call of `op`, or calls.size() when there is none.
  size_t FirstIndexOf(Op op) const;
  /// Handles currently open, archives and logs together.
  size_t OpenHandles() const { return open_.size(); }
  /// Adds a file with the given bytes and times.
  FakeFile& AddFile(const std::string& path, std::string_view data, FileStamp stamp = {});
  /// The bytes of a file; an empty string when there is no such file.
  std::string Data(const std::string& path) const;

  std::vector<std::string> Arguments() override;
  std::optional<std::string> Environment(const std::string& name) override;
  FoundFiles FindFiles(const std::string& directoryPart, const std::string& pattern) override;
  uint16_t OpenArchive(const FoundFile& found, HostHandle& handle, FileStamp& stamp) override;
  uint16_t ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                  uint32_t& got) override;
  uint16_t WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer, uint32_t count,
                   uint32_t& put) override;
  uint16_t SetStamp(HostHandle handle, const FileStamp& stamp, std::string& reason) override;
  void SetTimesLostNotice(std::string_view notice) override;
  uint16_t CloseArchive(HostHandle handle) override;
  uint16_t OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) override;
  uint16_t CreateLog(const std::string& name, HostHandle& handle) override;
  uint16_t ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                   uint32_t& got) override;
  uint16_t TruncateLog(HostHandle handle, uint64_t size) override;
  uint16_t AppendLog(HostHandle handle, std::string_view data) override;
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
  uint16_t TakeScripted(Op op);
  FakeFile* FileOf(HostHandle handle, Kind kind);
  // One read of an archive or a log, recorded and scripted alike.
  uint16_t ReadFile(Op op, Kind kind, HostHandle handle, uint64_t position, uint8_t* buffer,
                    uint32_t count, uint32_t& got);
  HostHandle NewHandle(const std::string& path, Kind kind);

  std::map<Op, std::deque<uint16_t>> script_;
  std::map<HostHandle, OpenFile> open_;
  HostHandle nextHandle_ = 3;
  int keysPastEnd_ = 0;
};

/// Matches a file name against a search pattern the way the host's search does: ASCII case
/// ignored, * and ?, a trailing ".*" also matching names without a dot, a trailing dot
/// matching only names without one.
bool MatchesPattern(std::string_view pattern, std::string_view name);

}  // namespace pelmorix::testing
