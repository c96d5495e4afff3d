// How a file spec's last component matches a file name, the same on every host.
#pragma once

#include <string_view>

namespace pelmorix {

/// True when `name` matches `pattern`, ignoring ASCII case: `*` matches any run, `?` one
/// character; a pattern ending in ".*" also matches names without a dot, and a pattern
/// ending in a lone "." matches only names without one.
bool MatchesWildcard(std::string_view name, std::string_view pattern);

}  // namespace pelmorix
