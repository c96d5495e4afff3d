// What the scrub of an archive's comments removed, shared by the scrubber and the driver.
#pragma once

#include <cstdint>

namespace pelmorix {

/// What was removed from the comments of one archive; only ever raised.
enum class CommentOutcome : uint8_t { NoneRemoved = 0, AnsiRemoved = 1, RemapRemoved = 2 };

}  // namespace pelmorix
