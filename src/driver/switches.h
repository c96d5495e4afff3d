// Takes the switches out of the parameter text and into the run's SwitchSet.
#pragma once

#include <string>

#include "core/switch_set.h"
#include "host/console.h"

namespace pelmorix {

/// What the decoding saw besides the switches' effects.
struct DecodedSwitches {
  bool SwitchesGiven = false;  ///< the text held at least one "/"
  /// The first word whose "/" was most likely a folder's, not a switch: a "/" inside a
  /// word, or one with a letter that is no switch (`uploads/*.zip`). Empty for none.
  std::string LostSlashWord;
};

/// Removes every switch from `paramText`, sets its effect in `switches`, and prints the
/// attribute notice when an attribute reset is requested.
DecodedSwitches DecodeSwitches(std::string& paramText, SwitchSet& switches, Console& console);

}  // namespace pelmorix
