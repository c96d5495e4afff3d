// The pieces most tests need: a host in memory, the console on it, the run context and the archive.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "core/run_context.h"
#include "driver/run.h"
#include "fileio/guarded.h"
#include "host/console.h"
#include "log/event_log.h"
#include "memory_host.h"

namespace pelmorix {

/// Names a reason in a failed check's message.
inline std::ostream& operator<<(std::ostream& os, BadReason reason) {
  return os << BadReasonName(reason);
}

}  // namespace pelmorix

namespace pelmorix::testing {

struct Rig {
  MemoryHost host;
  Console console{host};
  RunContext run{host, console};
  ArchiveFile file{run};
  EventLog log{run};

  /// Puts `bytes` on the disk in memory as `path` and opens it; the test fails if that fails.
  void Open(std::string_view bytes, const std::string& path = "A.ZIP") {
    host.AddFile(path, bytes, FileStamp{1000, 5, 900, 7});
    ASSERT_EQ(OpenArchiveAt(file, path), 0) << host.out;
    ASSERT_TRUE(host.IsOpenArchive(path));
    host.calls.clear();
  }
};

/// The driver's walk of the archive open in `file`, in a walk of its own.
inline ArchiveWalk Walked(ArchiveFile& file, EventLog& log, const SwitchSet& switches) {
  ArchiveWalk walk;
  WalkArchive(file, log, switches, walk);
  return walk;
}

/// Console texts the program prints in several places.
inline constexpr std::string_view Question = "(A)bort or (R)etry?   ";
inline constexpr std::string_view Abnormal = "\r\nPelmorix Terminated Abnormally.\r\n";

}  // namespace pelmorix::testing
