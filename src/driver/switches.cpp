#include "driver/switches.h"

#include <algorithm>

namespace pelmorix {
namespace {

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// One pass over the text, copying what is not part of a switch: removing a switch and
// then looking at the character that moved up into its place is the same as going on
// behind it, and stays linear however many slashes an argument list holds.
DecodedSwitches DecodeSwitches(std::string& paramText, SwitchSet& switches, Console& console) {
  const std::string& text = paramText;
  DecodedSwitches decoded;
  // The word around `at`, as it stood before any switch was taken out of it.
  auto wordAt = [&text](size_t at) {
    size_t start = text.rfind(' ', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = std::min(text.find(' ', at), text.size());
    return text.substr(start, end - start);
  };
  std::string rest;
  rest.reserve(text.size());
  size_t p = 0;
  while (p < text.size()) {
    if (text[p] != '/') {
      rest += text[p++];
      continue;
    }
    decoded.SwitchesGiven = true;
    if (p + 1 == text.size()) break;          // a slash with no letter
    bool lost = p > 0 && text[p - 1] != ' ';  // inside a word: a path's "/", as a rule
    size_t after = p + 2;                     // behind the letter
    // A log name runs from behind the letter up to the next blank, slashes included,
    // and is kept whole, never cut.
    auto takeLogName = [&] {
      size_t end = std::min(text.find(' ', after), text.size());
      std::string name = text.substr(after, end - after);
      after = end;
      return name;
    };
    switch (Fold(text[p + 1])) {
      case 'B':
        switches.BbsMode = true;
        break;
      case 'C':
        switches.CommentLogName = takeLogName();
        break;
      case 'E':
        switches.ExtendedLevels = true;
        break;
      case 'H':
        switches.ResetHidden = true;
        break;
      case 'L':
        switches.ImproprietyLogName = takeLogName();
        break;
      case 'M':
        switches.ReadFromEnd = true;
        break;
      case 'N':
        switches.ResetReadOnly = switches.ResetHidden = switches.ResetSystem = true;
        break;
      case 'R':
        switches.ResetReadOnly = true;
        break;
      case 'S':
        switches.ResetSystem = true;
        break;
      case 'X':
        switches.StrictCleaning = true;
        break;
      default:
        lost = lost || text[p + 1] != ' ';  // a letter that is no switch
        break;
    }
    if (lost && decoded.LostSlashWord.empty()) decoded.LostSlashWord = wordAt(p);
    // The slash, the letter (and name), and whatever follows, as a rule the blank.
    p = after + 1;
  }
  paramText.swap(rest);

  if (switches.ResetReadOnly || switches.ResetHidden || switches.ResetSystem) {
    std::string notice = "Will Reset The Following File Attribute Types:  ";
    if (switches.ResetReadOnly) notice += "ReadOnly  ";
    if (switches.ResetHidden) notice += "Hidden  ";
    if (switches.ResetSystem) notice += "System  ";
    console.Line(notice);
    console.Line();
  }
  return decoded;
}

}  // namespace pelmorix
