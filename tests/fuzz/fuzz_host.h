// The memory host as the fuzz targets run the program on it: one archive with known times,
// its comment log, a fixed clock, and strict about anything a clean walk never does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_context.h"
#include "fileio/guarded.h"
#include "host/console.h"
#include "host/host.h"
#include "log/event_log.h"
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

/// One run of the program over `archive` held on a memory host, with the switches both
/// targets walk with (/B, /N and the comment log), the archive open.
struct FuzzRun {
  MemoryHost host;
  Console console{host};
  RunContext run{host, console};
  ArchiveFile file{run};
  EventLog log{run};

  FuzzRun(const std::vector<uint8_t>& archive, bool fromEnd) {
    HoldArchive(host, archive);
    run.Switches.ResetReadOnly = run.Switches.ResetHidden = run.Switches.ResetSystem = true;
    run.Switches.BbsMode = true;
    run.Switches.ReadFromEnd = fromEnd;
    run.Switches.CommentLogName = LogName;
    run.ArchiveName = run.ArchivePath = ArchiveName;
    if (uint16_t result = OpenArchiveAt(file, ArchiveName); result != 0) {
      Fail("open failed with %u", result);
    }
  }

  /// Closes the archive keeping its times, and fails unless the run did what every walk
  /// must: closed it once, set its times back, printed nothing and kept its size.
  void CloseAndCheck(size_t size) {
    file.CloseKeepingTime();
    if (!ClosedOnce(host)) Fail("the archive was not closed exactly once");
    if (!TimesSetBack(host)) Fail("the times the archive had were not set back");
    if (!host.out.empty()) Fail("a clean run printed: %s", host.out.c_str());
    if (host.files.at(ArchiveName).data.size() != size) Fail("the archive changed its size");
  }
};

}  // namespace pelmorix::fuzz
