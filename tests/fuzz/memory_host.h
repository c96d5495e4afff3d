// A host that keeps one archive and one log in memory, for fuzzing the walk and the scrub.
// Anything a clean run never does (an exit, a key, a file search, a write that would grow
// the archive, an I/O call on a closed handle) ends the process at once with a message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace pelmorix::fuzz {

class MemoryHost : public Host {
 public:
  explicit MemoryHost(std::vector<uint8_t> archive) : archive_(std::move(archive)) {}

  const std::vector<uint8_t>& Archive() const { return archive_; }
  const std::string& Log() const { return log_; }
  bool LogExists() const { return logExists_; }
  const std::string& Output() const { return output_; }
  bool ArchiveOpen() const { return archiveOpen_; }
  int Closes() const { return closes_; }
  const FileStamp& Stamp() const { return stamp_; }
  bool StampSet() const { return stampSet_; }

  std::vector<std::string> Arguments() override { return {}; }
  std::optional<std::string> Environment(const std::string&) override { return std::nullopt; }
  FoundFiles FindFiles(const std::string&, const std::string&) override;

  uint16_t OpenArchive(const FoundFile& found, HostHandle& handle, FileStamp& stamp) override;
  uint16_t ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                  uint32_t& got) override;
  uint16_t WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer, uint32_t count,
                   uint32_t& put) override;
  uint16_t SetStamp(HostHandle handle, const FileStamp& stamp, std::string& reason) override;
  void SetTimesLostNotice(std::string_view) override {}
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
  void TimeOfDay(int& hour, int& minute) override;
  [[noreturn]] void Exit(int code) override;

  /// The times the archive has when it is opened.
  static constexpr FileStamp OpenStamp{1234567890, 123456789, 1234567000, 5};
  static constexpr HostHandle ArchiveHandle = 7;
  static constexpr HostHandle LogHandle = 9;
  static constexpr const char* ArchiveName = "FUZZ.ZIP";
  static constexpr const char* LogName = "COMMENT.LOG";

 private:
  void ExpectArchive(HostHandle handle, const char* call) const;
  void ExpectLog(HostHandle handle, const char* call) const;

  std::vector<uint8_t> archive_;
  bool archiveOpen_ = false;
  int closes_ = 0;
  bool stampSet_ = false;
  FileStamp stamp_;
  std::string log_;
  bool logExists_ = false;
  bool logOpen_ = false;
  std::string output_;
};

/// Prints what went wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pelmorix::fuzz
