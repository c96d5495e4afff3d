// Switch decoding: what every switch sets, what it leaves of the parameter text, and the
// attribute notice.
#include "driver/switches.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "rig.h"

namespace pelmorix::testing {
namespace {

struct SwitchCase {
  std::string before;
  std::string flags;  ///< the flags set afterwards: R, H, S, B, E and M
  std::string improprietyLog;
  std::string commentLog;
  std::string after;
};

SwitchSet Expected(const SwitchCase& c) {
  auto has = [&](char letter) { return c.flags.find(letter) != std::string::npos; };
  SwitchSet s;
  s.ResetReadOnly = has('R');
  s.ResetHidden = has('H');
  s.ResetSystem = has('S');
  s.BbsMode = has('B');
  s.ExtendedLevels = has('E');
  s.ReadFromEnd = has('M');
  s.StrictCleaning = has('X');
  s.ImproprietyLogName = c.improprietyLog;
  s.CommentLogName = c.commentLog;
  return s;
}

// Shows a text with every byte outside printable ASCII as \xNN, so test names stay plain.
std::string Shown(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      const char* hex = "0123456789ABCDEF";
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    }
  }
  return shown;
}

void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << "\"" << Shown(c.before) << "\" -> \"" << Shown(c.after) << "\"";
}

const std::string NinetyLetters = std::string(45, 'x') + std::string(45, 'Y');

class DecodeSwitchesTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(DecodeSwitchesTest, SetsSwitchesAndLeavesTheRest) {
  const SwitchCase& c = GetParam();
  Rig rig;
  std::string text = c.before;
  SwitchSet switches;
  DecodeSwitches(text, switches, rig.console);
  EXPECT_EQ(text, c.after);
  SwitchSet expected = Expected(c);
  EXPECT_EQ(switches.ResetReadOnly, expected.ResetReadOnly);
  EXPECT_EQ(switches.ResetHidden, expected.ResetHidden);
  EXPECT_EQ(switches.ResetSystem, expected.ResetSystem);
  EXPECT_EQ(switches.BbsMode, expected.BbsMode);
  EXPECT_EQ(switches.ExtendedLevels, expected.ExtendedLevels);
  EXPECT_EQ(switches.ReadFromEnd, expected.ReadFromEnd);
  EXPECT_EQ(switches.StrictCleaning, expected.StrictCleaning);
  EXPECT_EQ(switches.ImproprietyLogName, expected.ImproprietyLogName);
  EXPECT_EQ(switches.CommentLogName, expected.CommentLogName);
  if (!expected.ResetReadOnly && !expected.ResetHidden && !expected.ResetSystem) {
    rig.console.Flush();
    EXPECT_EQ(rig.host.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    SwitchTable, DecodeSwitchesTest,
    ::testing::Values(
        SwitchCase{"/b /e A.ZIP", "BE", "", "", "A.ZIP"},
        SwitchCase{"A.ZIP /B B.ZIP", "B", "", "", "A.ZIP B.ZIP"},
        SwitchCase{"A.ZIP /B", "B", "", "", "A.ZIP "}, SwitchCase{"/E/B", "E", "", "", "B"},
        SwitchCase{"/B/E/R", "RB", "", "", "E"}, SwitchCase{"/EX/B", "BE", "", "", ""},
        SwitchCase{"/BX A.ZIP", "B", "", "", " A.ZIP"}, SwitchCase{"/s /r", "RS", "", "", ""},
        SwitchCase{"/N", "RHS", "", "", ""}, SwitchCase{"/Q A.ZIP", "", "", "", "A.ZIP"},
        SwitchCase{"/LC:\\BBS\\IMP.LOG A.ZIP", "", "C:\\BBS\\IMP.LOG", "", "A.ZIP"},
        SwitchCase{"A.ZIP /LC:\\BBS\\IMP.LOG B.ZIP", "", "C:\\BBS\\IMP.LOG", "", "A.ZIP B.ZIP"},
        SwitchCase{"/Lfoo/E A.ZIP", "", "foo/E", "", "A.ZIP"}, SwitchCase{"/L", "", "", "", ""},
        SwitchCase{"A.ZIP /L", "", "", "", "A.ZIP "}, SwitchCase{"/L A.ZIP", "", "", "", "A.ZIP"},
        SwitchCase{"/LC:\\OLD.LOG /L A.ZIP", "", "", "", "A.ZIP"},
        SwitchCase{"/C COM.LOG A.ZIP", "", "", "", "COM.LOG A.ZIP"},
        // Log names are not cut on this host.
        SwitchCase{"/L" + NinetyLetters + " A.ZIP", "", NinetyLetters, "", "A.ZIP"},
        SwitchCase{"C:/ZIPS/X.ZIP", "X", "", "", "C:PSZIP"},
        SwitchCase{"A.ZIP /", "", "", "", "A.ZIP "}, SwitchCase{"", "", "", "", ""},
        // More of the same rules.
        SwitchCase{"/CCOM.LOG /LIMP.LOG A.ZIP", "", "IMP.LOG", "COM.LOG", "A.ZIP"},
        SwitchCase{"/c/l A.ZIP", "", "", "/l", "A.ZIP"},
        SwitchCase{"/lMixed.Log", "", "Mixed.Log", "", ""},
        SwitchCase{"/LOLD.LOG /LNEW.LOG", "", "NEW.LOG", "", ""},
        SwitchCase{"/Lfoo\tbar A.ZIP", "", "foo\tbar", "", "A.ZIP"},
        SwitchCase{"/h/h", "H", "", "", "h"}, SwitchCase{"/b/b/b", "B", "", "", "b"},
        SwitchCase{"/\xe9 A.ZIP", "", "", "", "A.ZIP"},
        SwitchCase{"/\x01"
                   "A.ZIP",
                   "", "", "", ".ZIP"},
        SwitchCase{"A.ZIP/BB.ZIP", "B", "", "", "A.ZIP.ZIP"}, SwitchCase{"/e", "E", "", "", ""},
        // /M, in either case, and like any switch it takes the character after its letter.
        SwitchCase{"/m A.ZIP", "M", "", "", "A.ZIP"},
        SwitchCase{"/M/E A.ZIP", "M", "", "", "E A.ZIP"},
        SwitchCase{"A.ZIP /E /M", "EM", "", "", "A.ZIP "},
        // /X, in either case, alone or among others.
        SwitchCase{"/x A.ZIP", "X", "", "", "A.ZIP"},
        SwitchCase{"/X/E A.ZIP", "X", "", "", "E A.ZIP"},
        SwitchCase{"/B /X /M A.ZIP", "BXM", "", "", "A.ZIP"}));

TEST(AttributeNoticeTest, NamesTheResetTypesInAFixedOrder) {
  const std::string opening = "Will Reset The Following File Attribute Types:  ";
  const std::string all = opening + "ReadOnly  Hidden  System  \r\n\r\n";
  struct Case {
    std::string text;
    std::string notice;
  };
  const Case cases[] = {
      {"/N", all},
      {"/R /H /S", all},
      {"/R /S /H", all},
      {"/H /R /S", all},
      {"/H /S /R", all},
      {"/S /R /H", all},
      {"/S /H /R", all},
      {"/n /r A.ZIP", all},
      {"/S", opening + "System  \r\n\r\n"},
      {"/h", opening + "Hidden  \r\n\r\n"},
      {"/R", opening + "ReadOnly  \r\n\r\n"},
      {"/S /R", opening + "ReadOnly  System  \r\n\r\n"},
      {"/B /E /M /LX.LOG /CY.LOG A.ZIP", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    std::string text = c.text;
    SwitchSet switches;
    DecodeSwitches(text, switches, rig.console);
    rig.console.Flush();
    EXPECT_EQ(rig.host.out, c.notice);
  }
}

}  // namespace
}  // namespace pelmorix::testing
