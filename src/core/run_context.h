// The types every subsystem shares: the switch set, the comment outcome and the run's context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/host.h"

namespace pelmorix {

/// The run's settings, filled once by DecodeSwitches and unchanged afterwards.
struct SwitchSet {
  bool ResetReadOnly = false;
  bool ResetHidden = false;
  bool ResetSystem = false;
  bool BbsMode = false;
  bool ExtendedLevels = false;
  bool ReadFromEnd = false;        ///< /M: find the directory from the end record, as readers do
  bool StrictCleaning = false;     ///< /X: also remove what today's terminals act on
  std::string ImproprietyLogName;  ///< empty: the /L log is not written
  std::string CommentLogName;      ///< empty: the /C log is not written
  bool operator==(const SwitchSet&) const = default;
};

/// What was removed from the comments of one archive; only ever raised.
enum class CommentOutcome : uint8_t { NoneRemoved = 0, AnsiRemoved = 1, RemapRemoved = 2 };

/// A log the event log writer holds open while one archive is processed.
struct HeldLog {
  std::string Name;        ///< the log's name as the switch gave it
  HostHandle Handle = -1;  ///< -1: it could not be opened, and is not tried again
  bool Unsynced = false;   ///< entries were appended since it was last made durable
  bool MidLine = false;    ///< the log ends inside a line: the next entry begins a new one
};

/// Everything the subsystems share for one run.
struct RunContext {
  RunContext(Host& h, Console& c) : host(h), console(c) {}
  Host& host;
  Console& console;
  SwitchSet Switches;
  std::string ArchiveName;        ///< the current archive's name as the search returned it
  std::string ArchivePath;        ///< the spec's directory part as typed, then the found name
  std::vector<HeldLog> HeldLogs;  ///< owned by the event log writer
};

}  // namespace pelmorix
