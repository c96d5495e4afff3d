// The types every subsystem shares: the switch set, the comment outcome and the run's context.
#pragma once

#include <string>

#include "core/comment_outcome.h"
#include "core/switch_set.h"

namespace pelmorix {

class Console;
class Host;

/// Everything the subsystems share for one run.
struct RunContext {
  RunContext(pelmorix::Host& host, pelmorix::Console& console) : Host(host), Console(console) {}
  pelmorix::Host& Host;
  pelmorix::Console& Console;
  SwitchSet Switches;
  std::string ArchiveName;  ///< the current archive's name as the search returned it
  std::string ArchivePath;  ///< the spec's directory part as typed, then the found name
};

}  // namespace pelmorix
