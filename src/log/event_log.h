// Appends entries to the impropriety log and the comment log; never reports a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/run_context.h"

namespace pelmorix {

enum class LogEventKind : uint8_t {
  AttributesResetEvent = 1,
  KbdCodesRemovedEvent = 2,
  CommentFoundEvent = 3,
};

/// Appends one entry of `kind` to the log named `logName` with one write. The log is opened
/// at the first entry of an archive and held open until CloseLogEvents.
void WriteLogEvent(RunContext& run, LogEventKind kind, const std::string& logName,
                   std::string_view text);

/// Puts every entry appended so far on disk, once per log.
void SyncLogEvents(RunContext& run);

/// Makes the held logs durable and closes them; the next entry opens its log again.
void CloseLogEvents(RunContext& run);

}  // namespace pelmorix
