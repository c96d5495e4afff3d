#include "memory_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelmorix::fuzz {

void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("fuzz invariant broken: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

void MemoryHost::ExpectArchive(HostHandle handle, const char* call) const {
  if (handle != ArchiveHandle) Fail("%s with handle %d, not the archive's", call, handle);
  if (!archiveOpen_) Fail("%s on the archive after it was closed", call);
}

void MemoryHost::ExpectLog(HostHandle handle, const char* call) const {
  if (handle != LogHandle) Fail("%s with handle %d, not the log's", call, handle);
  if (!logOpen_) Fail("%s on a log that is not open", call);
}

FoundFiles MemoryHost::FindFiles(const std::string&, const std::string&) {
  Fail("a file search during the walk");
}

uint16_t MemoryHost::OpenArchive(const FoundFile& found, HostHandle& handle, FileStamp& stamp) {
  const std::string& path = found.Path;
  if (path != ArchiveName) Fail("opened %s instead of the archive", path.c_str());
  if (archiveOpen_) Fail("the archive was opened twice");
  archiveOpen_ = true;
  handle = ArchiveHandle;
  stamp = OpenStamp;
  return 0;
}

uint16_t MemoryHost::ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                            uint32_t& got) {
  ExpectArchive(handle, "ReadAt");
  got = 0;
  if (position < archive_.size()) {
    got = static_cast<uint32_t>(std::min<uint64_t>(count, archive_.size() - position));
    std::memcpy(buffer, archive_.data() + position, got);
  }
  return 0;
}

uint16_t MemoryHost::WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer,
                             uint32_t count, uint32_t& put) {
  ExpectArchive(handle, "WriteAt");
  if (position > archive_.size() || count > archive_.size() - position) {
    Fail("a write of %u bytes at %llu would grow the archive of %zu bytes", count,
         static_cast<unsigned long long>(position), archive_.size());
  }
  std::memcpy(archive_.data() + position, buffer, count);
  put = count;
  return 0;
}

uint16_t MemoryHost::SetStamp(HostHandle handle, const FileStamp& stamp, std::string&) {
  ExpectArchive(handle, "SetStamp");
  stamp_ = stamp;
  stampSet_ = true;
  return 0;
}

uint16_t MemoryHost::CloseArchive(HostHandle handle) {
  ExpectArchive(handle, "CloseArchive");
  archiveOpen_ = false;
  ++closes_;
  return 0;
}

uint16_t MemoryHost::OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) {
  if (name != LogName) Fail("opened the log %s", name.c_str());
  if (logOpen_) Fail("the log was opened while open");
  if (!logExists_) return 2;
  logOpen_ = true;
  handle = LogHandle;
  info.IsDevice = false;
  info.Size = log_.size();
  return 0;
}

uint16_t MemoryHost::CreateLog(const std::string& name, HostHandle& handle) {
  if (name != LogName) Fail("created the log %s", name.c_str());
  if (logOpen_ || logExists_) Fail("the log was created while it exists");
  logExists_ = true;
  logOpen_ = true;
  log_.clear();
  handle = LogHandle;
  return 0;
}

uint16_t MemoryHost::ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                             uint32_t& got) {
  ExpectLog(handle, "ReadLog");
  got = 0;
  if (position < log_.size()) {
    got = static_cast<uint32_t>(std::min<uint64_t>(count, log_.size() - position));
    std::memcpy(buffer, log_.data() + position, got);
  }
  return 0;
}

uint16_t MemoryHost::TruncateLog(HostHandle handle, uint64_t size) {
  ExpectLog(handle, "TruncateLog");
  log_.resize(size);
  return 0;
}

uint16_t MemoryHost::AppendLog(HostHandle handle, std::string_view data) {
  ExpectLog(handle, "AppendLog");
  log_.append(data);
  return 0;
}

uint16_t MemoryHost::SyncLog(HostHandle handle) {
  ExpectLog(handle, "SyncLog");
  return 0;
}

void MemoryHost::CloseLog(HostHandle handle) {
  ExpectLog(handle, "CloseLog");
  logOpen_ = false;
}

uint16_t MemoryHost::WriteOutput(std::string_view bytes) {
  output_.append(bytes);
  return 0;
}

void MemoryHost::WriteError(std::string_view line) {
  Fail("a line on standard error: %.*s", static_cast<int>(line.size()), line.data());
}

void MemoryHost::BeginKeys() { Fail("the operator was asked: %s", output_.c_str()); }

int MemoryHost::ReadKey() { Fail("a key was read: %s", output_.c_str()); }

void MemoryHost::EndKeys() {}

void MemoryHost::TimeOfDay(int& hour, int& minute) {
  hour = 12;
  minute = 34;
}

void MemoryHost::Exit(int code) {
  Fail("the run ended with exit code %d; output: %s", code, output_.c_str());
}

}  // namespace pelmorix::fuzz
