// The memory host as the fuzz targets run the program on it: one archive with known times,
// its comment log, a fixed clock, and strict about anything a clean walk never does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "memory_host.h"

namespace pelmorix::fuzz {

using testing::Fail;
using testing::MemoryHost;

/// The times the archive has when it is opened.
inline constexpr FileStamp OpenStamp{1234567890, 123456789, 1234567000, 5};
inline constexpr const char* ArchiveName = "FUZZ.ZIP";
inline constexpr const char* LogName = "COMMENT.LOG";

/// Puts `archive` on the host as ArchiveName with the times OpenStamp, makes the host
/// strict about a walk of it with the comment log LogName and keeps no call record (only
/// the counts), and sets the clock to 12:34.
inline void HoldArchive(MemoryHost& host, const std::vector<uint8_t>& archive) {
  host.AddFile(ArchiveName,
               std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()),
               OpenStamp);
  host.strict = MemoryHost::CleanWalk{ArchiveName, LogName};
  host.record = false;
  host.hour = 12;
  host.minute = 34;
}

/// The archive's bytes as they are now.
inline std::vector<uint8_t> ArchiveBytes(const MemoryHost& host) {
  const std::string& data = host.files.at(ArchiveName).data;
  // A range of the vector's own type is copied as one block, not byte by byte.
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  return std::vector<uint8_t>(bytes, bytes + data.size());
}

/// Whether the program closed the archive exactly once, and it is closed now.
inline bool ClosedOnce(const MemoryHost& host) {
  return !host.IsOpenArchive(ArchiveName) && host.Made(testing::Op::CloseArchive) == 1;
}

/// Whether the program set the archive's times, and they are the times it had at its open.
inline bool TimesSetBack(const MemoryHost& host) {
  return host.Made(testing::Op::SetStamp) > 0 && host.files.at(ArchiveName).stamp == OpenStamp;
}

}  // namespace pelmorix::fuzz
