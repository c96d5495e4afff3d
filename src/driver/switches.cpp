#include "driver/switches.h"

#include <algorithm>

namespace pelmorix {
namespace {

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Takes the log name that starts at `from` out of the text: everything up to the next
// blank, slashes included. The name is kept whole, never cut.
std::string TakeLogName(std::string& text, size_t from) {
  if (from >= text.size()) return {};
  size_t end = text.find(' ', from);
  if (end == std::string::npos) end = text.size();
  std::string name = text.substr(from, end - from);
  text.erase(from, end - from);
  return name;
}

}  // namespace

void DecodeSwitches(std::string& paramText, SwitchSet& switches, Console& console) {
  size_t p = 0;
  while (p < paramText.size()) {
    if (paramText[p] != '/') {
      ++p;
      continue;
    }
    if (p + 1 == paramText.size()) {
      paramText.erase(p, 1);  // a slash with no letter
      break;
    }
    switch (Fold(paramText[p + 1])) {
      case 'B':
        switches.BbsMode = true;
        break;
      case 'C':
        switches.CommentLogName = TakeLogName(paramText, p + 2);
        break;
      case 'E':
        switches.ExtendedLevels = true;
        break;
      case 'H':
        switches.ResetHidden = true;
        break;
      case 'L':
        switches.ImproprietyLogName = TakeLogName(paramText, p + 2);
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
      default:
        break;
    }
    // The slash, the letter and whatever follows the letter, as a rule the blank.
    paramText.erase(p, std::min<size_t>(3, paramText.size() - p));
  }

  if (switches.ResetReadOnly || switches.ResetHidden || switches.ResetSystem) {
    std::string notice = "Will Reset The Following File Attribute Types:  ";
    if (switches.ResetReadOnly) notice += "ReadOnly  ";
    if (switches.ResetHidden) notice += "Hidden  ";
    if (switches.ResetSystem) notice += "System  ";
    console.Line(notice);
    console.Line();
  }
}

}  // namespace pelmorix
