#include "driver/run.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "core/caret.h"
#include "driver/switches.h"
#include "fileio/guarded.h"
#include "log/event_log.h"
#include "zip/reader_walk.h"
#include "zip/scrubber.h"
#include "zip/walker.h"

namespace pelmorix {
namespace {

constexpr const char* ParameterVariable = "PXPARM";
#ifndef PELMORIX_EXPLAIN_BAD
#define PELMORIX_EXPLAIN_BAD 0
#endif
constexpr bool ExplainBad = PELMORIX_EXPLAIN_BAD;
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
  console.Line("   /M              Read ZIP from its end, the way unzip programs do");
  console.Line("   /N              Reset all HIDDEN, SYSTEM, or READONLY files in ZIP");
  console.Line("   /R              Reset all READONLY files in ZIP");
  console.Line("   /S              Reset all SYSTEM files in ZIP");
  console.Line("   /X              Also remove what UTF-8 and VT terminals act on");
  console.Line();
}

// What the run keeps across archives.
struct RunLevels {
  Level ResultLevel = Level::NoArchive;
  bool ArchiveError = false;
  bool NoMatch = false;
  bool NoSpec = false;  // switches were given, but no file spec: nothing was checked
};

// How names and specs are shown: under /X the raw bytes 0x80 to 0x9F too are put in
// notation, as a terminal reading bytes would take them for C1 controls.
ControlNotation NotationOf(const SwitchSet& switches) {
  return switches.StrictCleaning ? ControlNotation::Strict : ControlNotation::Standard;
}

// Where a "/" in a file spec was taken for a switch, how to write the spec instead.
std::string LostSlashHint(const std::string& word, ControlNotation mode) {
  std::string written = word;
  std::replace(written.begin(), written.end(), '/', '\\');
  std::string shown = CaretNotation(written, mode);
  std::string hint = "Pelmorix: \"/\" starts a switch, so " + CaretNotation(word, mode) +
                     " lost its \"/\": write folders in a file spec with \"\\\": " + shown;
  if (written.find('\'') == std::string::npos) {
    hint += " (quoted in a POSIX shell: '" + shown + "')";
  }
  return hint;
}

}  // namespace

void WalkArchive(ArchiveFile& file, EventLog& log, const SwitchSet& switches, ArchiveWalk& walk) {
  walk.State.Restart();
  walk.State.StrictNames = switches.StrictCleaning;
  walk.Outcome = CommentOutcome::NoneRemoved;
  walk.CommentsFound = false;
  if (switches.ReadFromEnd) walk.Reader.Restart();  // only the walk from the end uses it
  WalkState& state = walk.State;
  ReaderWalkState& reader = walk.Reader;
  do {
    if (switches.ReadFromEnd) {
      WalkFromEndToNextComment(file, reader, state, switches);
    } else {
      WalkToNextComment(file, state, switches);
    }
    if (state.CommentLength != 0 || !state.ShownExtra.Empty()) {
      walk.CommentsFound = true;
      ScrubTextsAndComment(file, log, state.ShownExtra, state.CommentLength, walk.Outcome);
    }
  } while (state.Signature != EndOfCentralSig && state.Bad == BadReason::None);
  // Once every comment is clean, the archive must be the one readers find from its end, and
  // no name readers print may hold ESC (the forward walk's check holds that rule too).
  if (state.Bad == BadReason::None) {
    state.Bad = switches.ReadFromEnd ? FinishWalkFromEnd(file, reader)
                                     : WhyReadersSeeAnotherArchive(file, state);
    if (state.Bad == BadReason::None && state.NameHoldsEsc) state.Bad = BadReason::NameHoldsEsc;
  }
}

namespace {

void ProcessArchive(RunContext& run, ArchiveFile& file, EventLog& log, const FoundFile& found,
                    RunLevels& levels, ArchiveWalk& walk) {
  Console& console = run.Console;
  const SwitchSet& switches = run.Switches;
  if (file.Open(found) != 0) {
    RaiseLevel(levels.ResultLevel, Finding::BadArchive);
    levels.ArchiveError = true;
    console.Line("   *** Unable To Open!");
    return;
  }
  walk.Label.clear();
  AppendArchiveLabel(walk.Label, run.ArchiveName, NotationOf(switches));
  console.Write(walk.Label);
  RaiseLevel(levels.ResultLevel, Finding::ArchiveOpened);
  // Without /E the exit code speaks for the last archive opened (or a spec that matched
  // nothing), as the DOS program's did, so each archive opened clears an earlier error.
  levels.ArchiveError = false;
  WalkArchive(file, log, switches, walk);
  const WalkState& state = walk.State;
  const CommentOutcome outcome = walk.Outcome;
  const bool commentsFound = walk.CommentsFound;
  if (commentsFound) RaiseLevel(levels.ResultLevel, Finding::CommentsFound);

  log.Sync();  // the comment log is on disk before the report goes on
  file.CloseKeepingTime();

  if (state.Bad == BadReason::None) {
    console.Write(EntryCountText(state.EntryCount));
    console.Write(" File(s) in ZIP");
    switch (outcome) {
      case CommentOutcome::AnsiRemoved:
        RaiseLevel(levels.ResultLevel, Finding::AnsiRemoved);
        console.Write(" -- ANSI Sequences Removed");
        break;
      case CommentOutcome::RemapRemoved:
        RaiseLevel(levels.ResultLevel, Finding::RemapsRemoved);
        console.Write(" -- Keyboard Remaps Removed!");
        if (!switches.ImproprietyLogName.empty()) {
          log.Write(LogEventKind::KbdCodesRemovedEvent, switches.ImproprietyLogName, {});
        }
        break;
      case CommentOutcome::NoneRemoved:
        console.Write(commentsFound ? " -- Valid Comments Found." : " -- No Comments Found.");
        break;
    }
  } else {
    RaiseLevel(levels.ResultLevel, Finding::BadArchive);
    levels.ArchiveError = true;
    console.Write("Not a ZIP file or bad ZIP file.");
    // A debug build says which rule made the archive bad; others print nothing more.
    if (ExplainBad) run.Host.WriteError(std::string("bad archive: ") + BadReasonName(state.Bad));
  }

  if (state.AttributesReset) {
    RaiseLevel(levels.ResultLevel, Finding::AttributesReset);
    console.Line(" (Attributes Reset!)");
    if (!switches.ImproprietyLogName.empty()) {
      log.Write(LogEventKind::AttributesResetEvent, switches.ImproprietyLogName, {});
    }
  } else {
    console.Line();
  }
  log.Close();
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
  // A run of blanks is one separator, as on the command line: a blank left behind by a
  // switch, or a trailing one in PXPARM, must not end the list before the specs it holds.
  size_t start = paramText.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    paramText = {};
    return {};
  }
  paramText.remove_prefix(start);
  size_t blank = paramText.find(' ');
  std::string spec(paramText.substr(0, blank));
  paramText.remove_prefix(blank == std::string_view::npos ? paramText.size() : blank + 1);
  return spec;
}

void RaiseLevel(Level& level, Finding finding) {
  auto raiseTo = [&level](Level value, Level bound) {
    if (level < bound) level = value;
  };
  switch (finding) {
    case Finding::ArchiveOpened:
      return raiseTo(Level::NoComments, Level::NoComments);
    case Finding::CommentsFound:
      return raiseTo(Level::ValidComments, Level::ValidComments);
    case Finding::AnsiRemoved:
      return raiseTo(Level::AnsiRemoved, Level::AnsiRemoved);
    case Finding::AttributesReset:
      return raiseTo(Level::AttributesReset, Level::AttributesReset);
    case Finding::BadArchive:
      return raiseTo(Level::BadArchive, Level::AttributesReset);
    case Finding::RemapsRemoved:
      level = Level::RemapsRemoved;
      return;
    case Finding::NoMatch:
      level = Level::BadArchive;
      return;
  }
}

void AppendArchiveLabel(std::string& text, const std::string& name, ControlNotation mode) {
  const size_t start = text.size();
  AppendCaretNotation(text, name, mode);
  const size_t shown = text.size() - start;
  if (shown < LabelWidth) text.append(LabelWidth - shown, ' ');
  text.append(":  ");
}

std::string ArchiveLabel(const std::string& name, ControlNotation mode) {
  std::string label;
  AppendArchiveLabel(label, name, mode);
  return label;
}

std::string EntryCountText(uint32_t count) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, count).ptr;
  const size_t length = static_cast<size_t>(end - digits);
  std::string text(length < 3 ? 3 - length : 0, ' ');
  text.append(digits, length);
  return text;
}

std::string DirectoryPart(const std::string& spec, bool driveLetters) {
  size_t end = spec.find_last_of(driveLetters ? "\\:" : "\\");
  return end == std::string::npos ? std::string() : spec.substr(0, end + 1);
}

namespace {

// The spec loop, from the parameter text to the exit code.
int RunSpecs(RunContext& run, RunLevels& levels, ArchiveFile& file, EventLog& log,
             ArchiveWalk& walk) {
  Host& host = run.Host;
  Console& console = run.Console;
  std::string paramText = BuildParamText(host);
  // Every switch is decoded before any spec is looked at, so /X shows the specs given
  // before it in its notation too.
  DecodedSwitches decoded = DecodeSwitches(paramText, run.Switches, console);
  const ControlNotation mode = NotationOf(run.Switches);
  if (!decoded.LostSlashWord.empty()) host.WriteError(LostSlashHint(decoded.LostSlashWord, mode));

  bool specGiven = false;  // the usage is shown when the command line holds no file spec
  std::string_view specs = paramText;
  for (;;) {
    std::string spec = TakeNextSpec(specs);
    if (spec.empty()) {
      if (!specGiven) {
        ShowUsage(console);
        // Switches with no file spec are a call gone wrong (a variable that came out
        // empty, say): it must not read as archives checked and clean.
        if (decoded.SwitchesGiven) {
          levels.NoSpec = true;
          levels.ResultLevel = Level::BadArchive;
        }
      }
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
      RaiseLevel(levels.ResultLevel, Finding::NoMatch);
      console.Line("  *** No Matching Files Found For " + CaretNotation(spec, mode));
      if (!matches.Failure().empty()) {
        host.WriteError("Pelmorix: could not list the folder of " + CaretNotation(spec, mode) +
                        ": " + matches.Failure());
      }
    }
    for (const FoundFile& found : matches) {
      run.ArchivePath.assign(directory).append(found.Name);
      run.ArchiveName = found.Name;
      ProcessArchive(run, file, log, found, levels, walk);
    }
    specGiven = true;
  }

  if (run.Switches.ExtendedLevels) return static_cast<int>(levels.ResultLevel);
  return (levels.ArchiveError || levels.NoMatch || levels.NoSpec) ? 1 : 0;
}

}  // namespace

int Run(Host& host) {
  Console console(host);
  RunContext run(host, console);
  RunLevels levels;
  ArchiveFile file(run);
  EventLog log(run);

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
  try {
    ArchiveWalk walk;  // one for every archive, so that its buffers are made once
    return RunSpecs(run, levels, file, log, walk);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {  // a size past what can ever be allocated
  }
  // Out of memory: the run ends as a disk error ends it. What the walk held is given back
  // by now; the host's end gives the archive open its times back and closes it.
  host.WriteError("Pelmorix: out of memory, the run is ended");
  try {
    console.Line();
    console.Line("Pelmorix Terminated Abnormally.");
  } catch (const std::bad_alloc&) {
  }
  host.Exit(run.Switches.ExtendedLevels ? static_cast<int>(Level::BadArchive) : 1);
  std::abort();  // a host's Exit never returns
}

}  // namespace pelmorix
