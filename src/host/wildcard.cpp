#include "host/wildcard.h"

#include <cstddef>

namespace pelmorix {
namespace {

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Classic glob matching with backtracking to the last star: linear in practice, never
// exponential, whatever an uploader names a file.
bool Glob(std::string_view name, std::string_view pattern) {
  // A star and then no wildcard, as in *.ZIP, asks only for the name's end: that is
  // compared alone, with the backtracking's answer.
  auto wildcardIn = [](std::string_view text) {
    for (const char c : text) {
      if (c == '*' || c == '?') return true;
    }
    return false;
  };
  if (!pattern.empty() && pattern[0] == '*' && !wildcardIn(pattern.substr(1))) {
    const std::string_view end = pattern.substr(1);
    if (name.size() < end.size()) return false;
    const std::string_view tail = name.substr(name.size() - end.size());
    for (size_t i = 0; i < end.size(); ++i) {
      if (Fold(end[i]) != Fold(tail[i])) return false;
    }
    return true;
  }
  size_t n = 0, p = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasDot(std::string_view name) { return name.find('.') != std::string_view::npos; }

}  // namespace

bool MatchesWildcard(std::string_view name, std::string_view pattern) {
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
    if (Glob(name, pattern)) return true;
    return !HasDot(name) && Glob(name, pattern.substr(0, pattern.size() - 2));
  }
  if (!pattern.empty() && pattern.back() == '.') {
    return !HasDot(name) && Glob(name, pattern.substr(0, pattern.size() - 1));
  }
  return Glob(name, pattern);
}

}  // namespace pelmorix
