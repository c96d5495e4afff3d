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

/// Opens the log named `logName`, appends one entry of `kind` and closes it again.
void WriteLogEvent(RunContext& run, LogEventKind kind, const std::string& logName,
                   std::string_view text);

}  // namespace pelmorix
