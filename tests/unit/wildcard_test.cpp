#include "host/wildcard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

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

namespace pelmorix {
namespace {

// A folder's names come out in ascending byte order, as a sort of the names themselves puts
// them: lists short and long (the long ones go by the bytes of their first eight), names that
// share their first eight bytes or more, names shorter than eight, bytes from 0x80 up, and
// lists where every name shares some byte of the eight, whose pass is left out.
TEST(NameListTest, SortsAsTheNamesThemselvesSort) {
  std::mt19937 random(5);
  const std::string letters = "aAzZ09._-~\x7f\x80\xe9\xff";
  auto name = [&](const std::string& prefix) {
    std::string n = prefix;
    const size_t more = random() % 12;
    for (size_t i = 0; i < more; ++i) n += letters[random() % letters.size()];
    return n.empty() ? std::string("x") : n;
  };
  // A file area's numbered names, most of them with one byte at the key's last place and a
  // few with another, the same number under both: a pass over that byte is needed, though
  // nearly every key holds the same byte there.
  auto numbered = [&](size_t count) {
    char n[16];
    std::snprintf(n, sizeof n, "a%06u", static_cast<unsigned>(random() % (count / 4 + 1)));
    return std::string(n) + (random() % 10 == 0 ? "_zip" : ".zip");
  };
  for (size_t count : {0u, 1u, 2u, 255u, 256u, 257u, 1000u, 5000u}) {
    for (const std::string prefix :
         {"", "a", "a000", "SHAREDPREFIX", "abcdefg", "abcdefgh", "(numbered)"}) {
      SCOPED_TRACE(::testing::Message() << count << " names after \"" << prefix << "\"");
      std::vector<std::string> names;
      NameList list;
      for (size_t i = 0; i < count; ++i) {
        // The numbered names of a file area, now and then one of another form.
        std::string n = prefix == "(numbered)" ? numbered(count)
                        : random() % 4 == 0    ? name(prefix)
                                               : prefix + std::to_string(random() % 100000);
        names.push_back(n);
        ASSERT_TRUE(list.Add(n));
      }
      std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::string_view(a) < std::string_view(b);
      });
      list.Sort();
      ASSERT_EQ(list.size(), names.size());
      for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(list[i], names[i]) << "at " << i;
    }
  }
}

}  // namespace
}  // namespace pelmorix
