// Appends entries to the impropriety log and the comment log; never reports a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_context.h"
#include "host/host.h"

namespace pelmorix {

enum class LogEventKind : uint8_t {
  AttributesResetEvent = 1,
  KbdCodesRemovedEvent = 2,
  CommentFoundEvent = 3,
};

/// The logs of a run: each is opened at the first entry of an archive and held open until
/// Close, which the driver calls once the archive is done.
class EventLog {
 public:
  /// Writes through the run's host, and names the run's current archive in its entries.
  explicit EventLog(RunContext& run) : run_(run) {}
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  /// Appends one entry of `kind` to the log named `logName` with one write.
  void Write(LogEventKind kind, const std::string& logName, std::string_view text);
  /// Puts every entry appended so far on disk, once per log.
  void Sync();
  /// Makes the held logs durable and closes them; the next entry opens its log again.
  void Close();

 private:
  /// A log held open while one archive is processed.
  struct HeldLog {
    std::string Name;        ///< the log's name as the switch gave it
    HostHandle Handle = -1;  ///< -1: it could not be opened, and is not tried again
    bool Unsynced = false;   ///< entries were appended since it was last made durable
    bool MidLine = false;    ///< the log ends inside a line: the next entry begins a new one
  };

  // The log held under `name`, opened (or made) now when it is not held yet.
  HeldLog& Held(const std::string& name);

  RunContext& run_;
  std::vector<HeldLog> held_;
};

}  // namespace pelmorix
