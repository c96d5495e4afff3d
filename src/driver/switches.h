// Takes the switches out of the parameter text and into the run's SwitchSet.
#pragma once

#include <string>

#include "core/run_context.h"
#include "host/console.h"

namespace pelmorix {

/// Removes every switch from `paramText`, sets its effect in `switches`, and prints the
/// attribute notice when an attribute reset is requested.
void DecodeSwitches(std::string& paramText, SwitchSet& switches, Console& console);

}  // namespace pelmorix
