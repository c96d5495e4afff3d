// What a reader shows of an archive, for the fuzz targets: the controls terminals pass over
// inside an introducer, and libzip's view of an archive held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmorix::fuzz {

/// The controls a terminal passes over between ESC and [.
bool InRun(uint8_t c);

/// True when `text` holds ESC, any run of those controls, then [.
bool HoldsIntroducer(const uint8_t* text, size_t n);

/// True when `text` ends in ESC and such a run.
bool EndsUnfinished(const uint8_t* text, size_t n);

/// Opens `archive` with libzip (where the target was built with it) and fails when the
/// archive comment or a file comment it shows holds a live or unfinished introducer, or a
/// name it shows holds ESC.
void CheckWithLibzip(const std::vector<uint8_t>& archive);

}  // namespace pelmorix::fuzz
