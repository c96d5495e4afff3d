// The run: parameter text, file specs, the file search, one archive's sequence, the report
// line, the result level and the exit code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/caret.h"
#include "core/level.h"
#include "core/run_context.h"
#include "fileio/guarded.h"
#include "host/host.h"
#include "log/event_log.h"
#include "zip/reader_walk.h"
#include "zip/walker.h"

namespace pelmorix {

/// The value of PXPARM followed by each argument after a single blank.
std::string BuildParamText(Host& host);

/// Takes the next file spec off the front of `paramText`; an empty spec ends the list.
std::string TakeNextSpec(std::string_view& paramText);

/// What one step of the run found, as it bears on the level.
enum class Finding {
  ArchiveOpened,
  CommentsFound,
  AnsiRemoved,
  AttributesReset,
  RemapsRemoved,
  BadArchive,  ///< not a ZIP file, a bad one, or unable to open
  NoMatch,     ///< a file spec that matched no file
};

/// Raises `level` by `finding`. Each finding raises the level to its own value when the
/// level stands below it, with two exceptions: a bad archive gives BadArchive only over
/// levels below AttributesReset, so that it hides no attribute reset or removed remap
/// found before it; removed remaps and a file spec matching nothing set their level
/// whatever it was, so a later removal shows through an earlier bad archive.
void RaiseLevel(Level& level, Finding finding);

/// The report label: the name in caret notation (`mode` as /X asks), blanks up to 12 characters,
/// then ":  ".
std::string ArchiveLabel(const std::string& name, ControlNotation mode = ControlNotation::Standard);
/// Appends ArchiveLabel's label to `text`.
void AppendArchiveLabel(std::string& text, const std::string& name, ControlNotation mode);

/// The entry count right-aligned in 3 characters (more when it has more digits).
std::string EntryCountText(uint32_t count);

/// The spec's directory part: up to and including its last backslash, or its drive colon
/// where the host has drive letters.
std::string DirectoryPart(const std::string& spec, bool driveLetters);

/// What the walk of one archive found.
struct ArchiveWalk {
  WalkState State;  ///< its Bad says why the archive is bad, if it is
  CommentOutcome Outcome = CommentOutcome::NoneRemoved;
  bool CommentsFound = false;  ///< some comment or shown extra-field text was not empty
  ReaderWalkState Reader;      ///< the walk from the end's own state, under /M
  std::string Label;           ///< the report label, made in the same memory every time
};

/// Walks the open archive forward from offset 0, or from its end under /M, clearing the
/// attributes the switches ask for and scrubbing every comment and shown text on the way;
/// then makes the archive bad unless readers find the archive the walk met.
/// `walk` starts afresh but keeps the memory an earlier walk gave its buffers: a run walks
/// archive after archive with one.
void WalkArchive(ArchiveFile& file, EventLog& log, const SwitchSet& switches, ArchiveWalk& walk);

/// Runs the whole program on `host` and gives the exit code.
int Run(Host& host);

}  // namespace pelmorix
