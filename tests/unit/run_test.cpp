// The run driver: the parameter text, file specs, report lines, result levels, exit codes,
// and whole runs on the memory host.
#include "driver/run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rig.h"
#include "zip_builder.h"

namespace pelmorix::testing {
namespace {

// The host hands over arguments already split at bytes of value 32 or less (host.h), so
// the arguments here hold no such bytes.
TEST(BuildParamTextTest, JoinsPxparmAndTheArguments) {
  struct Case {
    const char* name;
    std::optional<std::string> pxparm;
    std::vector<std::string> args;
    std::string text;
  };
  const std::string longArg = "L" + std::string(199, 'o') + ".ZIP";
  std::vector<std::string> manyArgs;
  std::string manyText = "/E";
  for (int i = 0; i < 60; ++i) {
    manyArgs.push_back("F" + std::to_string(i) + ".ZIP");
    manyText += " F" + std::to_string(i) + ".ZIP";
  }
  const Case cases[] = {
      {"nothing at all", std::nullopt, {}, ""},
      {"one argument", std::nullopt, {"A.ZIP"}, "A.ZIP"},
      {"arguments joined by single blanks",
       std::nullopt,
       {"/B", "A.ZIP", "B.ZIP"},
       "/B A.ZIP B.ZIP"},
      {"PXPARM first", "/B", {"A.ZIP"}, "/B A.ZIP"},
      {"PXPARM's trailing blank kept", "/B ", {"A.ZIP"}, "/B  A.ZIP"},
      {"PXPARM alone, blanks and tab kept", "  /B\t/E  ", {}, "  /B\t/E  "},
      {"empty PXPARM", "", {"A.ZIP"}, "A.ZIP"},
      {"an empty argument adds nothing", std::nullopt, {"A.ZIP", "", "B.ZIP"}, "A.ZIP B.ZIP"},
      {"an empty first argument adds no blank", std::nullopt, {"", "A.ZIP"}, "A.ZIP"},
      {"no cut at 135 characters", std::nullopt, {longArg, "B.ZIP"}, longArg + " B.ZIP"},
      {"many arguments", "/E", manyArgs, manyText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHost host;
    if (c.pxparm) host.env["PXPARM"] = *c.pxparm;
    host.args = c.args;
    EXPECT_EQ(BuildParamText(host), c.text);
  }
}

TEST(BuildParamTextTest, LooksUpPxparmInCapitals) {
  MemoryHost host;
  host.env["pxparm"] = "/B";
  host.args = {"A.ZIP"};
  EXPECT_EQ(BuildParamText(host), "A.ZIP");
  std::vector<Call> lookups = host.CallsOf(Op::Environment);
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0].name, "PXPARM");
}

TEST(TakeNextSpecTest, TakesUpToTheNextBlankARunOfBlanksBeingOne) {
  struct Case {
    std::string text;
    std::string spec;
    std::string rest;
  };
  const std::string longSpec = "UPLOADS\\" + std::string(120, 'n') + ".ZIP";
  const Case cases[] = {
      {"A.ZIP B.ZIP", "A.ZIP", "B.ZIP"},
      {"A.ZIP", "A.ZIP", ""},
      {"A.ZIP ", "A.ZIP", ""},
      {" A.ZIP", "A.ZIP", ""},
      {"   A.ZIP  B.ZIP", "A.ZIP", " B.ZIP"},
      {"", "", ""},
      {"   ", "", ""},
      {"A.ZIP  B.ZIP", "A.ZIP", " B.ZIP"},
      {"A\tB C", "A\tB", "C"},
      {longSpec + " B.ZIP", longSpec, "B.ZIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view text = c.text;
    EXPECT_EQ(TakeNextSpec(text), c.spec);
    EXPECT_EQ(text, c.rest);
  }
}

TEST(RaiseLevelTest, EachFindingRaisesByTheRule) {
  using enum Level;
  struct Case {
    Level level;
    Finding finding;
    Level after;
  };
  const Case cases[] = {
      {NoArchive, Finding::ArchiveOpened, NoComments},
      {NoComments, Finding::ArchiveOpened, NoComments},
      {AnsiRemoved, Finding::CommentsFound, AnsiRemoved},
      {NoComments, Finding::CommentsFound, ValidComments},
      {ValidComments, Finding::AnsiRemoved, AnsiRemoved},
      {BadArchive, Finding::AttributesReset, BadArchive},
      {AnsiRemoved, Finding::AttributesReset, AttributesReset},
      // A bad archive counts only over levels below an attribute reset.
      {ValidComments, Finding::BadArchive, BadArchive},
      {AnsiRemoved, Finding::BadArchive, BadArchive},
      {AttributesReset, Finding::BadArchive, AttributesReset},
      {RemapsRemoved, Finding::BadArchive, RemapsRemoved},
      {BadArchive, Finding::BadArchive, BadArchive},
      // Removed remaps and a spec matching nothing count over any level.
      {BadArchive, Finding::RemapsRemoved, RemapsRemoved},
      {NoComments, Finding::RemapsRemoved, RemapsRemoved},
      {RemapsRemoved, Finding::NoMatch, BadArchive},
      {NoArchive, Finding::NoMatch, BadArchive},
  };
  for (const Case& c : cases) {
    Level level = c.level;
    RaiseLevel(level, c.finding);
    EXPECT_EQ(level, c.after) << int(c.level) << " by finding " << int(c.finding);
  }
}

TEST(ReportTextTest, LabelIsPaddedToTwelveAndNeverCut) {
  EXPECT_EQ(ArchiveLabel("A.ZIP"), "A.ZIP       :  ");
  EXPECT_EQ(ArchiveLabel("ABCDEFGH.ZIP"), "ABCDEFGH.ZIP:  ");
  EXPECT_EQ(ArchiveLabel("ABCDEFG.ZIP"), "ABCDEFG.ZIP :  ");
  EXPECT_EQ(ArchiveLabel("a much longer name.zip"), "a much longer name.zip:  ");
  // Control bytes are shown in caret notation; the padding counts what is shown.
  EXPECT_EQ(ArchiveLabel("\x1b.ZIP"), "^[.ZIP      :  ");
  EXPECT_EQ(ArchiveLabel("AB\r\nCD.ZIP"), "AB^M^JCD.ZIP:  ");
  EXPECT_EQ(ArchiveLabel("\x7f\x80\xff.ZIP"), "^?\x80\xff.ZIP    :  ");
  // Under /X a raw byte 0x80 to 0x9F is shown as cat -v shows it; 0xA0 up stays.
  EXPECT_EQ(ArchiveLabel("\x7f\x80\xff.ZIP", ControlNotation::Strict), "^?M-^@\xff.ZIP :  ");
  EXPECT_EQ(ArchiveLabel("\x9b"
                         "2J.ZIP",
                         ControlNotation::Strict),
            "M-^[2J.ZIP  :  ");
}

TEST(ReportTextTest, EntryCountIsRightAlignedInThree) {
  struct Case {
    uint32_t count;
    const char* text;
  };
  for (Case c : {Case{0, "  0"}, Case{3, "  3"}, Case{42, " 42"}, Case{255, "255"},
                 Case{256, "256"}, Case{1000, "1000"}, Case{65536, "65536"}}) {
    EXPECT_EQ(EntryCountText(c.count), c.text);
  }
}

TEST(ReportTextTest, DirectoryPartEndsAtTheLastBackslashOrDriveColon) {
  struct Case {
    const char* spec;
    bool driveLetters;
    const char* directory;
  };
  const Case cases[] = {
      {"UPLOADS\\NEW", false, "UPLOADS\\"},
      {"\\srv\\bbs\\files\\*.zip", false, "\\srv\\bbs\\files\\"},
      {"*.ZIP", false, ""},
      {"A\\B\\", false, "A\\B\\"},
      {"\\A.ZIP", false, "\\"},
      {"OLD.DIR\\NEW", false, "OLD.DIR\\"},
      {"C:X.ZIP", false, ""},
      {"C:X.ZIP", true, "C:"},
      {"C:\\UP\\X.ZIP", true, "C:\\UP\\"},
      {"C:\\UP\\X.ZIP", false, "C:\\UP\\"},
      {"UP\\C:X.ZIP", false, "UP\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectoryPart(c.spec, c.driveLetters), c.directory)
        << c.spec << " " << c.driveLetters;
  }
}

// Whole runs.

const std::string Banner = "\r\nPelmorix" + std::string(45, ' ') + "Version 1.1\r\n\r\n";
const std::string Usage =
    "PELMORIX [switches] filespec1 [filespec2] ... [filespecN]\r\n"
    "\r\n"
    "Switches:\r\n"
    "   /B              Operating on Bulletin Board System or unattended\r\n"
    "   /C<filespec>    Log comments of ZIPs containing improprieties\r\n"
    "   /E              Use extended ERRORLEVEL codes\r\n"
    "   /H              Reset HIDDEN files in ZIP\r\n"
    "   /L<filespec>    Log ZIP improprieties to <filespec>\r\n"
    "   /M              Read ZIP from its end, the way unzip programs do\r\n"
    "   /N              Reset all HIDDEN, SYSTEM, or READONLY files in ZIP\r\n"
    "   /R              Reset all READONLY files in ZIP\r\n"
    "   /S              Reset all SYSTEM files in ZIP\r\n"
    "   /X              Also remove what UTF-8 and VT terminals act on\r\n"
    "\r\n";
const std::string HiddenNotice = "Will Reset The Following File Attribute Types:  Hidden  \r\n\r\n";
const std::string AllNotice =
    "Will Reset The Following File Attribute Types:  ReadOnly  Hidden  System  \r\n\r\n";

const std::string RemapSequence = "\x1b[0;68;\"dir /p\";13p";

/// An archive of `entries` entries; the last central header gets `comment` and `attributes`.
std::string Archive(int entries, const std::string& comment = "", uint32_t attributes = 0x20,
                    const std::string& archiveComment = "") {
  ZipBuilder z;
  for (int i = 0; i < entries; ++i) z.Local(LocalFields().Name("F" + std::to_string(i) + ".TXT"));
  for (int i = 0; i < entries; ++i) {
    bool last = i == entries - 1;
    z.Central(CentralFields()
                  .Name("F" + std::to_string(i) + ".TXT")
                  .Comment(last ? comment : "")
                  .Attributes(last ? attributes : 0x20));
  }
  z.End(EndFields().Comment(archiveComment).TotalEntries(static_cast<uint16_t>(entries)));
  return z.Bytes();
}

const std::string Plain = Archive(3);
const std::string Clean = Archive(1, "hello");
const std::string Ansi = Archive(1, "\x1b[1mhi");
const std::string Remap = Archive(1, "text " + RemapSequence);
const std::string Hidden = Archive(1, "", 0x22);
const std::string HiddenAnsi = Archive(1, "\x1b[1mhi", 0x22);
const std::string HiddenRemap = Archive(1, RemapSequence, 0x22);
const std::string Bad = "MZ\x90\x01 not a zip file";
std::string BadAfterReset() {
  ZipBuilder z;
  z.Local();
  z.Central(CentralFields().Attributes(0x27));
  return z.Bytes();
}

std::string Line(const std::string& label, const std::string& body) {
  return label + body + "\r\n";
}
const std::string A = "A.ZIP       :  ";
const std::string B = "B.ZIP       :  ";
const std::string C = "C.ZIP       :  ";
const std::string NoComments = " File(s) in ZIP -- No Comments Found.";
const std::string ValidComments = " File(s) in ZIP -- Valid Comments Found.";
const std::string AnsiRemoved = " File(s) in ZIP -- ANSI Sequences Removed";
const std::string RemapsRemoved = " File(s) in ZIP -- Keyboard Remaps Removed!";
const std::string Reset = " (Attributes Reset!)";
const std::string NotZip = "Not a ZIP file or bad ZIP file.";
const std::string UnableToOpen = "   *** Fatal I/O Error 5 !\r\n   *** Unable To Open!\r\n";
std::string NoMatch(const std::string& spec) {
  return "  *** No Matching Files Found For " + spec + "\r\n";
}

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> files;
  std::string report;  ///< everything after the banner
  int exitCode;
  std::vector<std::string> readOnly = {};
};

int RunOn(MemoryHost& host) {
  try {
    return pelmorix::Run(host);
  } catch (const ExitCalled& e) {
    ADD_FAILURE() << "the run ended abnormally with " << e.code << "\n" << host.out;
    return -1;
  }
}

void Check(const RunCase& c) {
  SCOPED_TRACE(c.name);
  MemoryHost host;
  host.args = c.args;
  for (const auto& [path, bytes] : c.files)
    host.AddFile(path, bytes, FileStamp{700000000, 0, 700000001, 0});
  for (const std::string& path : c.readOnly) host.files[path].readOnly = true;
  EXPECT_EQ(RunOn(host), c.exitCode);
  EXPECT_EQ(host.out, Banner + c.report);
  // Every archive keeps its times, and nothing stays open.
  for (const auto& [path, bytes] : c.files) {
    EXPECT_EQ(host.files[path].stamp, (FileStamp{700000000, 0, 700000001, 0})) << path;
  }
  EXPECT_EQ(host.OpenHandles(), 0u);
}

TEST(RunTest, ResultLevelsAsExitCodes) {
  const RunCase cases[] = {
      {"no spec", {}, {}, Usage, 0},
      {"switches but no spec: nothing checked", {"/E"}, {}, Usage, 6},
      {"archive opened", {"/E", "A.ZIP"}, {{"A.ZIP", Plain}}, Line(A, "  3" + NoComments), 1},
      {"comment found", {"/E", "A.ZIP"}, {{"A.ZIP", Clean}}, Line(A, "  1" + ValidComments), 2},
      {"ANSI removed", {"/E", "A.ZIP"}, {{"A.ZIP", Ansi}}, Line(A, "  1" + AnsiRemoved), 3},
      {"archive comment cleaned",
       {"/E", "A.ZIP"},
       {{"A.ZIP", Archive(0, "", 0x20, "\x1b[2J")}},
       Line(A, "  0" + AnsiRemoved),
       3},
      {"attributes reset",
       {"/E", "/H", "A.ZIP"},
       {{"A.ZIP", Hidden}},
       HiddenNotice + Line(A, "  1" + NoComments + Reset),
       4},
      {"remap removed", {"/E", "A.ZIP"}, {{"A.ZIP", Remap}}, Line(A, "  1" + RemapsRemoved), 5},
      {"bad archive", {"/E", "A.ZIP"}, {{"A.ZIP", Bad}}, Line(A, NotZip), 6},
      {"open failed", {"/E", "A.ZIP"}, {{"A.ZIP", Plain}}, UnableToOpen, 6, {"A.ZIP"}},
      {"no match", {"/E", "X.ZIP"}, {}, NoMatch("X.ZIP"), 6},
      {"no match, then a remap lowers to 5",
       {"/E", "X.ZIP", "A.ZIP"},
       {{"A.ZIP", Remap}},
       NoMatch("X.ZIP") + Line(A, "  1" + RemapsRemoved),
       5},
      {"remap, then no match raises to 6",
       {"/E", "A.ZIP", "X"},
       {{"A.ZIP", Remap}},
       Line(A, "  1" + RemapsRemoved) + NoMatch("X.ZIP"),
       6},
      {"attributes, then a bad archive stays 4",
       {"/E", "/H", "A.ZIP", "B.ZIP"},
       {{"A.ZIP", Hidden}, {"B.ZIP", Bad}},
       HiddenNotice + Line(A, "  1" + NoComments + Reset) + Line(B, NotZip),
       4},
      {"attributes, then an open failure stays 4",
       {"/E", "/H", "A.ZIP", "B.ZIP"},
       {{"A.ZIP", Hidden}, {"B.ZIP", Plain}},
       HiddenNotice + Line(A, "  1" + NoComments + Reset) + UnableToOpen,
       4,
       {"B.ZIP"}},
      {"remap, then a bad archive stays 5",
       {"/E", "*.ZIP"},
       {{"A.ZIP", Remap}, {"B.ZIP", Bad}},
       Line(A, "  1" + RemapsRemoved) + Line(B, NotZip),
       5},
      {"bad, then a plain archive stays 6",
       {"/E", "*.ZIP"},
       {{"A.ZIP", Bad}, {"B.ZIP", Plain}},
       Line(A, NotZip) + Line(B, "  3" + NoComments),
       6},
      {"ANSI, then a comment stays 3",
       {"/E", "*.ZIP"},
       {{"A.ZIP", Ansi}, {"B.ZIP", Clean}},
       Line(A, "  1" + AnsiRemoved) + Line(B, "  1" + ValidComments),
       3},
      {"bad archive whose attributes were reset",
       {"/E", "/N", "A.ZIP"},
       {{"A.ZIP", BadAfterReset()}},
       AllNotice + Line(A, NotZip + Reset),
       6},
      {"ANSI and attributes in one archive",
       {"/E", "/H", "A.ZIP"},
       {{"A.ZIP", HiddenAnsi}},
       HiddenNotice + Line(A, "  1" + AnsiRemoved + Reset),
       4},
      {"remap and attributes in one archive",
       {"/E", "/H", "A.ZIP"},
       {{"A.ZIP", HiddenRemap}},
       HiddenNotice + Line(A, "  1" + RemapsRemoved + Reset),
       5},
      {"attributes not asked for",
       {"/E", "A.ZIP"},
       {{"A.ZIP", Hidden}},
       Line(A, "  1" + NoComments),
       1},
  };
  for (const RunCase& c : cases) Check(c);
}

TEST(RunTest, ExitCodesWithoutExtendedLevels) {
  const RunCase cases[] = {
      {"no spec", {}, {}, Usage, 0},
      {"good archive", {"A.ZIP"}, {{"A.ZIP", Remap}}, Line(A, "  1" + RemapsRemoved), 0},
      {"bad archive", {"A.ZIP"}, {{"A.ZIP", Bad}}, Line(A, NotZip), 1},
      {"bad, then good",
       {"A.ZIP", "B.ZIP"},
       {{"A.ZIP", Bad}, {"B.ZIP", Plain}},
       Line(A, NotZip) + Line(B, "  3" + NoComments),
       0},
      {"good, then bad",
       {"B.ZIP", "A.ZIP"},
       {{"A.ZIP", Bad}, {"B.ZIP", Plain}},
       Line(B, "  3" + NoComments) + Line(A, NotZip),
       1},
      {"open failed, then good",
       {"A.ZIP", "B.ZIP"},
       {{"A.ZIP", Plain}, {"B.ZIP", Plain}},
       UnableToOpen + Line(B, "  3" + NoComments),
       0,
       {"A.ZIP"}},
      {"good, then open failed",
       {"B.ZIP", "A.ZIP"},
       {{"A.ZIP", Plain}, {"B.ZIP", Plain}},
       Line(B, "  3" + NoComments) + UnableToOpen,
       1,
       {"A.ZIP"}},
      {"no match, then good",
       {"X.ZIP", "A.ZIP"},
       {{"A.ZIP", Plain}},
       NoMatch("X.ZIP") + Line(A, "  3" + NoComments),
       1},
  };
  for (const RunCase& c : cases) Check(c);
}

TEST(RunTest, SpecsAndTheDefaultExtension) {
  struct Case {
    const char* name;
    std::string spec;
    std::string directory;  ///< what the search is given
    std::string pattern;
    std::string file;  ///< the file on the disk in memory
    std::string report;
  };
  const std::string LongDirectory = "\\srv\\" + std::string(90, 'd') + "\\";
  const Case cases[] = {
      {"no extension", "UPLOADS\\NEW", "UPLOADS\\", "NEW.ZIP", "UPLOADS\\NEW.ZIP",
       Line("NEW.ZIP     :  ", "  3" + NoComments)},
      {"dot in the directory only", "OLD.DIR\\NEW", "OLD.DIR\\", "NEW.ZIP", "OLD.DIR\\NEW.ZIP",
       Line("NEW.ZIP     :  ", "  3" + NoComments)},
      {"trailing dot kept", "ARCHIVE.", "", "ARCHIVE.", "ARCHIVE",
       Line("ARCHIVE     :  ", "  3" + NoComments)},
      {"other extension kept", "A.ARC", "", "A.ARC", "A.ARC",
       Line("A.ARC       :  ", "  3" + NoComments)},
      {"wildcards", "\\srv\\*.*", "\\srv\\", "*.*", "\\srv\\x.zip",
       Line("x.zip       :  ", "  3" + NoComments)},
      {"name as the directory holds it", "up\\new", "up\\", "new.ZIP", "up\\New.Zip",
       Line("New.Zip     :  ", "  3" + NoComments)},
      {"long name", "LONGER-THAN-12.ZIP", "", "LONGER-THAN-12.ZIP", "LONGER-THAN-12.ZIP",
       Line("LONGER-THAN-12.ZIP:  ", "  3" + NoComments)},
      {"long directory and name, not cut", LongDirectory + "ARCHIVE-NAME-LONGER-THAN-TWELVE",
       LongDirectory, "ARCHIVE-NAME-LONGER-THAN-TWELVE.ZIP",
       LongDirectory + "ARCHIVE-NAME-LONGER-THAN-TWELVE.ZIP",
       Line("ARCHIVE-NAME-LONGER-THAN-TWELVE.ZIP:  ", "  3" + NoComments)},
      {"no match names the file spec with its extension", "UPLOADS\\NONE", "UPLOADS\\", "NONE.ZIP",
       "UPLOADS\\OTHER.ZIP", NoMatch("UPLOADS\\NONE.ZIP")},
      {"control bytes of a name in caret notation", "UP\\*", "UP\\", "*.ZIP", "UP\\\x1b[1A\x01.ZIP",
       Line("^[[1A^A.ZIP :  ", "  3" + NoComments)},
      {"control bytes of a spec in caret notation", "\x1b]0;x\x07\\\x1b[2J", "\x1b]0;x\x07\\",
       "\x1b[2J.ZIP", "OTHER.ZIP", NoMatch("^[]0;x^G\\^[[2J.ZIP")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHost host;
    host.args = {c.spec};
    host.AddFile(c.file, Plain);
    RunOn(host);
    EXPECT_EQ(host.out, Banner + c.report);
    std::vector<Call> searches = host.CallsOf(Op::FindFiles);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].data, c.directory);
    EXPECT_EQ(searches[0].name, c.pattern);
    std::vector<Call> opens = host.CallsOf(Op::OpenArchive);
    if (c.report.find("No Matching") == std::string::npos) {
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(opens[0].name, c.file);
    } else {
      EXPECT_TRUE(opens.empty());
    }
  }
}

TEST(RunTest, ARunOfBlanksIsOneSeparatorAndNeverEndsTheList) {
  struct Case {
    const char* name;
    std::optional<std::string> pxparm;
    std::vector<std::string> args;
    std::string report;
    int exitCode;
  };
  const std::string a = Line(A, "  3" + NoComments);
  const std::string b = Line(B, "  3" + NoComments);
  const Case cases[] = {
      {"switch in PXPARM", "/B", {"A.ZIP"}, a, 0},
      {"blank after the switch in PXPARM", "/B ", {"A.ZIP"}, a, 0},
      {"blanks around the switches in PXPARM", " /B  /E ", {"A.ZIP"}, a, 1},
      {"character after the switch letter", std::nullopt, {"/BX", "A.ZIP"}, a, 0},
      {"two blanks between specs", "A.ZIP  B.ZIP", {}, a + b, 0},
      {"PXPARM ending in a blank", "A.ZIP ", {"B.ZIP"}, a + b, 0},
      {"PXPARM starting with a blank", " A.ZIP", {"B.ZIP"}, a + b, 0},
      {"PXPARM of blanks only", "   ", {}, Usage, 0},
      {"command line names B after PXPARM names A", "A.ZIP", {"B.ZIP"}, a + b, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHost host;
    if (c.pxparm) host.env["PXPARM"] = *c.pxparm;
    host.args = c.args;
    host.AddFile("A.ZIP", Plain);
    host.AddFile("B.ZIP", Plain);
    EXPECT_EQ(RunOn(host), c.exitCode);
    EXPECT_EQ(host.out, Banner + c.report);
    EXPECT_TRUE(host.errorLines.empty());
  }
}

TEST(RunTest, SwitchesWithoutAFileSpecAreNoCleanRun) {
  // The usage text, and the exit code of a spec that matched nothing: a caller must not
  // read a call that checked nothing as archives found clean. Nothing at all asks for the
  // usage text, and exits with 0.
  struct Case {
    const char* name;
    std::optional<std::string> pxparm;
    std::vector<std::string> args;
    std::string notice;
    int exitCode;
  };
  const std::string hidden = "Will Reset The Following File Attribute Types:  Hidden  \r\n\r\n";
  const Case cases[] = {
      {"nothing", std::nullopt, {}, "", 0},
      {"blanks only", "  ", {}, "", 0},
      {"/E", std::nullopt, {"/E"}, "", 6},
      {"/B", std::nullopt, {"/B"}, "", 1},
      {"/E in PXPARM", "/E ", {}, "", 6},
      {"switches in both", "/B", {"/E"}, "", 6},
      {"an attribute switch", std::nullopt, {"/H"}, hidden, 1},
      {"an unknown letter", std::nullopt, {"/E", "/Q"}, "", 6},
      {"a slash alone", std::nullopt, {"/"}, "", 1},
      {"a log switch", std::nullopt, {"/E", "/LIMP.LOG"}, "", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHost host;
    if (c.pxparm) host.env["PXPARM"] = *c.pxparm;
    host.args = c.args;
    EXPECT_EQ(RunOn(host), c.exitCode);
    EXPECT_EQ(host.out, Banner + c.notice + Usage);
    EXPECT_EQ(host.CountOf(Op::FindFiles), 0u);
    EXPECT_EQ(host.files.count("IMP.LOG"), 0u);
  }
}

TEST(RunTest, ASlashLostFromAFileSpecIsToldOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string report;  // standard output after the banner, unchanged by the hint
    std::string hint;    // empty: no line on standard error
  };
  const std::string tail = "\": write folders in a file spec with \"\\\": ";
  const Case cases[] = {
      {{"/B", "/E", "uploads/*.zip"},
       NoMatch("uploadszip.ZIP"),
       "Pelmorix: \"/\" starts a switch, so uploads/*.zip lost its \"/" + tail +
           "uploads\\*.zip (quoted in a POSIX shell: 'uploads\\*.zip')"},
      {{"C:/ZIPS/X.ZIP"},
       NoMatch("C:PSZIP.ZIP"),
       "Pelmorix: \"/\" starts a switch, so C:/ZIPS/X.ZIP lost its \"/" + tail +
           "C:\\ZIPS\\X.ZIP (quoted in a POSIX shell: 'C:\\ZIPS\\X.ZIP')"},
      {{"/E", "/srv/bbs/*.zip"},
       "Will Reset The Following File Attribute Types:  System  \r\n\r\n" + NoMatch("vszip.ZIP"),
       "Pelmorix: \"/\" starts a switch, so /srv/bbs/*.zip lost its \"/" + tail +
           "\\srv\\bbs\\*.zip (quoted in a POSIX shell: '\\srv\\bbs\\*.zip')"},
      {{"/Q", "A.ZIP"},
       Line(A, "  3" + NoComments),
       "Pelmorix: \"/\" starts a switch, so /Q lost its \"/" + tail +
           "\\Q (quoted in a POSIX shell: '\\Q')"},
      {{"it's/A.ZIP"},
       NoMatch("it'sZIP.ZIP"),
       "Pelmorix: \"/\" starts a switch, so it's/A.ZIP lost its \"/" + tail + "it's\\A.ZIP"},
      {{"up\x1b/*.zip"},
       NoMatch("up^[zip.ZIP"),
       "Pelmorix: \"/\" starts a switch, so up^[/*.zip lost its \"/" + tail +
           "up^[\\*.zip (quoted in a POSIX shell: 'up^[\\*.zip')"},
      // Switches written apart, and slashes inside a log name, are no file spec's.
      {{"/B", "/e", "/N", "A.ZIP"},
       "Will Reset The Following File Attribute Types:  ReadOnly  "
       "Hidden  System  \r\n\r\n" +
           Line(A, "  3" + NoComments),
       ""},
      {{"/L/var/log/imp.log", "A.ZIP"}, Line(A, "  3" + NoComments), ""},
      {{"A.ZIP", "/"}, Line(A, "  3" + NoComments), ""},
      {{"/", "A.ZIP"}, NoMatch(".ZIP"), ""},  // the blank is its letter, the A goes with it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    MemoryHost host;
    host.args = c.args;
    host.AddFile("A.ZIP", Plain);
    RunOn(host);
    EXPECT_EQ(host.out, Banner + c.report);
    if (c.hint.empty()) {
      EXPECT_TRUE(host.errorLines.empty());
    } else {
      EXPECT_EQ(host.errorLines, std::vector<std::string>{c.hint});
    }
  }
}

TEST(RunTest, OnlyTheFirstLostSlashIsTold) {
  MemoryHost host;
  host.args = {"up/a.zip", "up/b.zip", "up/c.zip"};
  RunOn(host);
  ASSERT_EQ(host.errorLines.size(), 1u);
  EXPECT_NE(host.errorLines[0].find("up/a.zip"), std::string::npos);
}

TEST(RunTest, AFolderThatCannotBeListedIsToldWithItsReason) {
  MemoryHost host;
  host.args = {"/E", "UP\\*.ZIP", "\x1b[2J"};
  host.listingFailure = "Too many open files";
  EXPECT_EQ(RunOn(host), 6);
  EXPECT_EQ(host.out, Banner + NoMatch("UP\\*.ZIP") + NoMatch("^[[2J.ZIP"));
  EXPECT_EQ(host.errorLines,
            (std::vector<std::string>{
                "Pelmorix: could not list the folder of UP\\*.ZIP: Too many open files",
                "Pelmorix: could not list the folder of ^[[2J.ZIP: Too many open files"}));
}

TEST(RunTest, OutOfMemoryEndsTheRunAsADiskErrorDoes) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    MemoryHost host;
    host.args = {"/B", "A.ZIP", "B.ZIP"};
    if (extended) host.args.push_back("/E");
    host.AddFile("A.ZIP", Remap, FileStamp{5, 0, 5, 0});
    host.AddFile("B.ZIP", Plain);
    host.readThrowsBadAlloc = true;
    std::optional<int> code;
    try {
      pelmorix::Run(host);
    } catch (const ExitCalled& e) {
      code = e.code;
    }
    ASSERT_TRUE(code.has_value()) << "the run did not end through the host";
    EXPECT_EQ(*code, extended ? 6 : 1);
    EXPECT_EQ(host.errorLines,
              std::vector<std::string>{"Pelmorix: out of memory, the run is ended"});
    // The label was out; the line is ended as an abnormal end ends it, and B is never opened.
    EXPECT_EQ(host.out, Banner + A + "\r\nPelmorix Terminated Abnormally.\r\n");
    std::vector<Call> opens = host.CallsOf(Op::OpenArchive);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].name, "A.ZIP");
    // Still open for the host's end, which gives it its times back and closes it.
    EXPECT_EQ(host.CountOf(Op::CloseArchive), 0u);
  }
}

TEST(RunTest, SpecCounterDoesNotWrap) {
  // 256 specs that match nothing, then one that matches: no usage text, and A is reached.
  std::string pxparm;
  std::string report;
  for (int i = 0; i < 256; ++i) {
    pxparm += "N" + std::to_string(i) + " ";
    report += NoMatch("N" + std::to_string(i) + ".ZIP");
  }
  MemoryHost host;
  host.env["PXPARM"] = pxparm;
  host.args = {"A.ZIP"};
  host.AddFile("A.ZIP", Plain);
  EXPECT_EQ(RunOn(host), 1);
  EXPECT_EQ(host.out, Banner + report + Line(A, "  3" + NoComments));
  EXPECT_EQ(host.CountOf(Op::OpenArchive), 1u);
}

TEST(RunTest, OneArchiveFromSpecToLog) {
  // UPLOADS\NEW with /H and /L: the first entry is hidden, the second's 40-byte comment
  // holds a 19-byte keyboard reassignment.
  const std::string comment = "Press F10 " + RemapSequence + std::string(11, '.');
  ASSERT_EQ(comment.size(), 40u);
  ZipBuilder z;
  z.Local(LocalFields().Name("ONE.TXT"));
  z.Local(LocalFields().Name("TWO.TXT"));
  uint32_t first = z.Central(CentralFields().Name("ONE.TXT").Attributes(0x22));
  uint32_t second = z.Central(CentralFields().Name("TWO.TXT").Comment(comment));
  z.End(EndFields().TotalEntries(2));
  const FileStamp stamp{812345678, 123456789, 812345600, 5};

  MemoryHost host;
  host.hour = 9;
  host.minute = 5;
  host.args = {"/H", "/LIMP.LOG", "/CCOM.LOG", "UPLOADS\\NEW"};
  host.AddFile("UPLOADS\\NEW.ZIP", z.Bytes(), stamp);
  EXPECT_EQ(RunOn(host), 0);
  EXPECT_EQ(host.out,
            Banner + HiddenNotice + Line("NEW.ZIP     :  ", "  2" + RemapsRemoved + Reset));

  std::string cleanedComment = "Press F10 " + std::string(11, '.') + std::string(19, ' ');
  std::string expected = z.Bytes();
  expected.replace(first + 38, 4, Le32(0x20));
  expected.replace(second + 46 + 7, 40, cleanedComment);
  EXPECT_EQ(host.Data("UPLOADS\\NEW.ZIP"), expected);
  EXPECT_EQ(host.files["UPLOADS\\NEW.ZIP"].stamp, stamp);
  EXPECT_EQ(host.Data("IMP.LOG"),
            "      Pelmorix:  Kbd Codes Removed In NEW.ZIP at 09:05\r\n"
            "      Pelmorix:  Attributes Reset In NEW.ZIP at 09:05\r\n");
  EXPECT_EQ(host.Data("COM.LOG"),
            "Comment Found in UPLOADS\\NEW.ZIP:\r\n" + cleanedComment + "\r\n\r\n");
  // The impropriety log is written after the archive is closed.
  size_t closed = host.FirstIndexOf(Op::CloseArchive);
  for (size_t i = 0; i < host.calls.size(); ++i) {
    if (host.calls[i].op == Op::OpenLog && host.calls[i].name == "IMP.LOG") {
      EXPECT_GT(i, closed);
    }
  }
}

TEST(RunTest, LogFailuresLeaveTheRunUntouched) {
  struct Case {
    const char* name;
    Op op;
    uint16_t result;
  };
  for (Case c : {Case{"write fails", Op::AppendLog, 101}, Case{"directory missing", Op::OpenLog, 3},
                 Case{"creation fails", Op::OpenLog, 5}}) {
    SCOPED_TRACE(c.name);
    MemoryHost host;
    host.args = {"/E", "/LIMP.LOG", "/CCOM.LOG", "/N", "A.ZIP"};
    host.AddFile("A.ZIP", HiddenRemap);
    for (int i = 0; i < 3; ++i) host.Script(c.op, {c.result});
    EXPECT_EQ(RunOn(host), 5);
    EXPECT_EQ(host.out, Banner + AllNotice + Line(A, "  1" + RemapsRemoved + Reset));
    EXPECT_EQ(host.OpenHandles(), 0u);
  }
}

TEST(RunTest, FailureInsideTheWalkEndsTheRunAbnormally) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    MemoryHost host;
    host.args = {"/B", "A.ZIP", "B.ZIP"};
    if (extended) host.args.push_back("/E");
    host.AddFile("A.ZIP", Remap, FileStamp{5, 0, 5, 0});
    host.AddFile("B.ZIP", Plain);
    host.Script(Op::ReadAt, {152});
    std::optional<int> code;
    try {
      pelmorix::Run(host);
    } catch (const ExitCalled& e) {
      code = e.code;
    }
    EXPECT_EQ(code, extended ? 6 : 1);
    EXPECT_EQ(host.out, Banner + A + "   *** Drive not ready\r\n" + std::string(Abnormal));
    // No close, no times set, no later archive.
    EXPECT_EQ(host.CountOf(Op::SetStamp), 0u);
    EXPECT_EQ(host.CountOf(Op::CloseArchive), 0u);
    EXPECT_EQ(host.CountOf(Op::OpenArchive), 1u);
  }
}

TEST(RunTest, RetriedReadGoesOnWithTheReportOnANewLine) {
  MemoryHost host;
  host.args = {"A.ZIP"};
  host.AddFile("A.ZIP", Plain);
  host.Script(Op::ReadAt, {100});
  host.keys = {'R'};
  EXPECT_EQ(RunOn(host), 0);
  EXPECT_EQ(host.out, Banner + A + "   *** Disk Read Error\r\n" + std::string(Question) + "\r\n" +
                          "  3" + NoComments + "\r\n");
}

TEST(RunTest, OpenFailureAbortedByTheOperatorGoesOnWithTheNextArchive) {
  MemoryHost host;
  host.args = {"/E", "*.ZIP"};
  host.AddFile("A.ZIP", Plain);
  host.AddFile("B.ZIP", Clean);
  host.Script(Op::OpenArchive, {152});
  host.keys = {'A'};
  EXPECT_EQ(RunOn(host), 6);
  EXPECT_EQ(host.out, Banner + "   *** Drive not ready\r\n" + std::string(Question) + "\r\n" +
                          "   *** Unable To Open!\r\n" + Line(B, "  1" + ValidComments));
}

TEST(RunTest, ManyEntriesAreCountedInFull) {
  ZipBuilder z;
  for (int i = 0; i < 300; ++i) z.Local(LocalFields().Name("F" + std::to_string(i)));
  for (int i = 0; i < 300; ++i) z.Central(CentralFields().Name("F" + std::to_string(i)));
  z.End();
  MemoryHost host;
  host.args = {"A.ZIP"};
  host.AddFile("A.ZIP", z.Bytes());
  EXPECT_EQ(RunOn(host), 0);
  EXPECT_EQ(host.out, Banner + Line(A, "300" + NoComments));
}

TEST(RunTest, HelpAndVersionAsTheOnlyArgument) {
  struct Case {
    const char* name;
    std::optional<std::string> pxparm;
    std::vector<std::string> args;
    std::string out;
    int exitCode;
    size_t opens = 0;
  };
  // A.ZIP is there for a run that takes a word as a file spec when it should not.
  const Case cases[] = {
      {"--help", std::nullopt, {"--help"}, Banner + Usage, 0},
      {"--version", std::nullopt, {"--version"}, "Pelmorix 1.1\r\n", 0},
      {"PXPARM is not read", "/E /N NOSUCH", {"--help"}, Banner + Usage, 0},
      {"PXPARM does not change the version", "/E NOSUCH", {"--version"}, "Pelmorix 1.1\r\n", 0},
      {"with another argument, a file spec",
       std::nullopt,
       {"/E", "--help"},
       Banner + NoMatch("--help.ZIP"),
       6},
      {"after a file spec, a file spec",
       std::nullopt,
       {"A.ZIP", "--version"},
       Banner + Line(A, "  3" + NoComments) + NoMatch("--version.ZIP"),
       1,
       1},
      {"-h is a file spec", std::nullopt, {"-h"}, Banner + NoMatch("-h.ZIP"), 1},
      {"case matters", std::nullopt, {"--HELP"}, Banner + NoMatch("--HELP.ZIP"), 1},
      {"a longer word", std::nullopt, {"--help.zip"}, Banner + NoMatch("--help.zip"), 1},
      {"from PXPARM, a file spec", "--help", {}, Banner + NoMatch("--help.ZIP"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHost host;
    if (c.pxparm) host.env["PXPARM"] = *c.pxparm;
    host.args = c.args;
    host.AddFile("A.ZIP", Plain);
    EXPECT_EQ(RunOn(host), c.exitCode);
    EXPECT_EQ(host.out, c.out);
    EXPECT_EQ(host.CountOf(Op::OpenArchive), c.opens);
  }
}

}  // namespace
}  // namespace pelmorix::testing
