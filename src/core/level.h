// The result level of a run, shared by the driver, which raises it, and the end of a run
// that stops abnormally.
#pragma once

#include <cstdint>

namespace pelmorix {

/// The run's result level, whose value is the exit code under /E.
enum class Level : uint8_t {
  NoArchive = 0,        ///< no file spec given
  NoComments = 1,       ///< archives opened, none with comments
  ValidComments = 2,    ///< comments found, none changed
  AnsiRemoved = 3,      ///< ANSI sequences removed
  AttributesReset = 4,  ///< attribute bits cleared
  RemapsRemoved = 5,    ///< keyboard reassignments removed
  BadArchive = 6,       ///< an archive bad or not opened, or a file spec matching nothing
};

}  // namespace pelmorix
