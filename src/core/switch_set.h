// The run's switch set, decoded once from the parameter text.
#pragma once

#include <string>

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

}  // namespace pelmorix
