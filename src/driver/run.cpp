#include "driver/run.h"

#include "core/caret.h"
#include "driver/switches.h"
#include "fileio/guarded.h"
#include "log/event_log.h"
#include "zip/scrubber.h"
#include "zip/walker.h"

namespace pelmorix {
namespace {

constexpr const char* ParameterVariable = "PXPARM";
constexpr const char* DefaultExtension = ".ZIP";
constexpr size_t LabelWidth = 12;

void ShowBanner(Console& console) {
  console.Line();
  console.Line("Pelmorix                                             Version 1.1");
  console.Line();
}

void ShowUsage(Console& console) {
  console.Line("PELMORIX [switches] filespec1 [filespec2] ... [filespecN]");
  console.Line();
  console.Line("Switches:");
  console.Line("   /B              Operating on Bulletin Board System or unattended");
  console.Line("   /C<filespec>    Log comments of ZIPs containing improprieties");
  console.Line("   /E              Use extended ERRORLEVEL codes");
  console.Line("   /H              Reset HIDDEN files in ZIP");
  console.Line("   /L<filespec>    Log ZIP improprieties to <filespec>");
  console.Line("   /N              Reset all HIDDEN, SYSTEM, or READONLY files in ZIP");
  console.Line("   /R              Reset all READONLY files in ZIP");
  console.Line("   /S              Reset all SYSTEM files in ZIP");
  console.Line();
}

// What the run keeps across archives.
struct RunLevels {
  uint8_t ResultLevel = 0;
  bool ArchiveError = false;
  bool NoMatch = false;
};

void ProcessArchive(RunContext& run, ArchiveFile& file, const FoundFile& found, RunLevels& levels) {
  Console& console = run.console;
  const SwitchSet& switches = run.Switches;
  if (OpenArchive(found, file) != 0) {
    RaiseLevel(levels.ResultLevel, 4, 6);
    levels.ArchiveError = true;
    console.Line("   *** Unable To Open!");
    return;
  }
  console.Write(ArchiveLabel(run.ArchiveName));
  RaiseLevel(levels.ResultLevel, 1, 1);
  CommentOutcome outcome = CommentOutcome::NoneRemoved;
  bool commentsFound = false;
  levels.ArchiveError = false;
  WalkState state;

  do {
    WalkToNextComment(file, state, switches);
    if (state.CommentLength != 0 || !state.ExtraText.empty()) {
      commentsFound = true;
      RaiseLevel(levels.ResultLevel, 2, 2);
      ScrubTextsAndComment(file, state.ExtraText, state.CommentLength, outcome);
    }
  } while (state.Signature != EndOfCentralSig && state.Signature != BadArchiveMark);
  // Once every comment is clean, the archive must be the one readers find from its end.
  if (state.Signature == EndOfCentralSig && !ReadersSeeTheWalkedArchive(file, state)) {
    state.Signature = BadArchiveMark;
  }

  SyncLogEvents(run);  // the comment log is on disk before the report goes on
  CloseKeepingTime(file);

  if (state.Signature != BadArchiveMark) {
    console.Write(EntryCountText(state.EntryCount) + " File(s) in ZIP");
    switch (outcome) {
      case CommentOutcome::AnsiRemoved:
        RaiseLevel(levels.ResultLevel, 3, 3);
        console.Write(" -- ANSI Sequences Removed");
        break;
      case CommentOutcome::RemapRemoved:
        levels.ResultLevel = 5;
        console.Write(" -- Keyboard Remaps Removed!");
        if (!switches.ImproprietyLogName.empty()) {
          WriteLogEvent(run, LogEventKind::KbdCodesRemovedEvent, switches.ImproprietyLogName, {});
        }
        break;
      case CommentOutcome::NoneRemoved:
        console.Write(commentsFound ? " -- Valid Comments Found." : " -- No Comments Found.");
        break;
    }
  } else {
    RaiseLevel(levels.ResultLevel, 4, 6);
    levels.ArchiveError = true;
    console.Write("Not a ZIP file or bad ZIP file.");
  }

  if (state.AttributesReset) {
    RaiseLevel(levels.ResultLevel, 4, 4);
    console.Line(" (Attributes Reset!)");
    if (!switches.ImproprietyLogName.empty()) {
      WriteLogEvent(run, LogEventKind::AttributesResetEvent, switches.ImproprietyLogName, {});
    }
  } else {
    console.Line();
  }
  CloseLogEvents(run);
}

// `--help` or `--version` as the only word on the command line, the way Linux and Windows
// users ask; anything else, `-h` and PXPARM included, is the DOS-style command line.
enum class Request { Run, Help, Version };

Request AskedFor(Host& host) {
  std::vector<std::string> arguments = host.Arguments();
  if (arguments.size() != 1) return Request::Run;
  if (arguments[0] == "--help") return Request::Help;
  if (arguments[0] == "--version") return Request::Version;
  return Request::Run;
}

}  // namespace

std::string BuildParamText(Host& host) {
  std::string text = host.Environment(ParameterVariable).value_or("");
  for (const std::string& argument : host.Arguments()) {
    if (argument.empty()) continue;
    if (!text.empty()) text += ' ';
    text += argument;
  }
  return text;
}

std::string TakeNextSpec(std::string_view& paramText) {
  size_t blank = paramText.find(' ');
  std::string spec(paramText.substr(0, blank));
  paramText.remove_prefix(blank == std::string_view::npos ? paramText.size() : blank + 1);
  return spec;
}

void RaiseLevel(uint8_t& level, uint8_t bound, uint8_t value) {
  if (level < bound) level = value;
}

std::string ArchiveLabel(const std::string& name) {
  std::string label = CaretNotation(name);
  if (label.size() < LabelWidth) label.append(LabelWidth - label.size(), ' ');
  return label + ":  ";
}

std::string EntryCountText(uint32_t count) {
  std::string digits = std::to_string(count);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), ' ');
  return digits;
}

std::string DirectoryPart(const std::string& spec, bool driveLetters) {
  size_t end = spec.find_last_of(driveLetters ? "\\:" : "\\");
  return end == std::string::npos ? std::string() : spec.substr(0, end + 1);
}

int Run(Host& host) {
  Console console(host);
  RunContext run(host, console);
  RunLevels levels;
  ArchiveFile file(run);

  switch (AskedFor(host)) {
    case Request::Help:
      ShowBanner(console);
      ShowUsage(console);
      return 0;
    case Request::Version:
      console.Line("Pelmorix 1.1");
      return 0;
    case Request::Run:
      break;
  }

  ShowBanner(console);
  std::string paramText = BuildParamText(host);
  DecodeSwitches(paramText, run.Switches, console);

  uint32_t specCounter = 1;
  std::string_view specs = paramText;
  for (;;) {
    std::string spec = TakeNextSpec(specs);
    if (spec.empty()) {
      if (specCounter == 1) ShowUsage(console);
      break;
    }
    std::string directory = DirectoryPart(spec, host.HasDriveLetters());
    std::string pattern = spec.substr(directory.size());
    if (pattern.find('.') == std::string::npos) {
      spec += DefaultExtension;
      pattern += DefaultExtension;
    }
    FoundFiles matches = host.FindFiles(directory, pattern);
    if (matches.empty()) {
      levels.NoMatch = true;
      levels.ResultLevel = 6;
      console.Line("  *** No Matching Files Found For " + CaretNotation(spec));
    }
    for (const FoundFile& found : matches) {
      run.ArchivePath = directory + found.Name;
      run.ArchiveName = found.Name;
      ProcessArchive(run, file, found, levels);
    }
    ++specCounter;
  }

  if (run.Switches.ExtendedLevels) return levels.ResultLevel;
  return (levels.ArchiveError || levels.NoMatch) ? 1 : 0;
}

}  // namespace pelmorix
