#include "host/wildcard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace pelmorix {
namespace {

// The matching as the wildcard's words say it, by recursion: slow, and plainly right.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool Matches(std::string_view name, std::string_view pattern) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t skip = 0; skip <= name.size(); ++skip) {
      if (Matches(name.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != '?' && Upper(pattern[0]) != Upper(name[0])) return false;
  return Matches(name.substr(1), pattern.substr(1));
}

TEST(MatchesWildcardTest, KnownCases) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"GAME.ZIP", "*.ZIP", true},
      {"game.zip", "*.ZIP", true},
      {"GAME.ZIP.BAK", "*.ZIP", false},
      {"ZIP", "*.ZIP", false},
      {".ZIP", "*.ZIP", true},
      {"GAMEZIP", "*.ZIP", false},
      {"A.ZIP", "*", true},
      {"", "*", true},
      {"GAME.ZIP", "G*.Z?P", true},
      {"GAME.ZAP", "G*.Z?P", true},
      {"GAME", "*.*", true},
      {"GAME", "GAME.", true},
      {"GAME.ZIP", "GAME.", false},
      {"GAME.ZIP", "*.*", true},
      {"a\xe9.zip", "*\xe9.ZIP", true},
      {"A\xc9.ZIP", "*\xe9.ZIP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " against " + c.pattern);
    EXPECT_EQ(MatchesWildcard(c.name, c.pattern), c.matches);
  }
}

// Names and patterns over a small alphabet of both cases, a dot, and the two wildcards: the
// matcher, with its short way for a star and then no wildcard, answers as the recursion does.
TEST(MatchesWildcardTest, AnswersAsTheRecursionDoes) {
  std::mt19937 random(11);
  const std::string_view nameBytes = "aAbB.";
  const std::string_view patternBytes = "aAbB.*?";
  auto make = [&](std::string_view alphabet, size_t most) {
    std::string s(random() % (most + 1), ' ');
    for (char& c : s) c = alphabet[random() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string name = make(nameBytes, 7);
    std::string pattern = make(patternBytes, 5);
    if (round % 2 == 0) pattern = "*" + make(nameBytes, 4);  // the short way's patterns
    // The ".*" and "." endings have rules of their own; the plain matching is what is
    // compared here.
    if (pattern.ends_with('.') || pattern.ends_with(".*")) continue;
    SCOPED_TRACE(name + " against " + pattern);
    EXPECT_EQ(MatchesWildcard(name, pattern), Matches(name, pattern));
  }
}

}  // namespace
}  // namespace pelmorix
