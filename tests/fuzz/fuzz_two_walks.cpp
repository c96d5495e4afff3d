// libFuzzer target: both walks on the same bytes, each through the driver's WalkArchive with
// /N and a comment log, over an archive held in memory.
// - Where the forward walk does not call the archive bad, the walk from the end gives the
//   same entry count, outcome, attribute flag, comments found, bytes and comment log; only
//   an end record farther from the end of the file than readers look makes it bad, and
//   then nothing changes.
// - Where the walk from the end does not call the archive bad, a second walk from the end
//   over the result changes nothing and finds nothing to remove, and (with libzip) libzip
//   opened on the cleaned bytes shows no live or unfinished introducer.
// - The walk from the end keeps the archive's size, closes it once and sets its times.
// Every input is also run behind a program of its first byte's length, where only the
// walk from the end can read it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "driver/run.h"
#include "fileio/guarded.h"
#include "fuzz_host.h"
#include "host/console.h"
#include "libzip_view.h"
#include "zip/reader_walk.h"

namespace pelmorix::fuzz {
namespace {

struct Result {
  bool Bad = true;
  uint32_t Entries = 0;
  bool AttributesReset = false;
  CommentOutcome Outcome = CommentOutcome::NoneRemoved;
  bool CommentsFound = false;
  std::vector<uint8_t> Archive;
  std::string Log;
  bool LogWritten = false;

  bool operator==(const Result&) const = default;
};

Result Walk(const std::vector<uint8_t>& archive, bool fromEnd) {
  FuzzRun fuzz(archive, fromEnd);
  ArchiveWalk walk;
  WalkArchive(fuzz.file, fuzz.log, fuzz.run.Switches, walk);
  fuzz.CloseAndCheck(archive.size());
  const MemoryHost& host = fuzz.host;
  Result r;
  r.Bad = walk.State.Bad != BadReason::None;
  r.Entries = walk.State.EntryCount;
  r.AttributesReset = walk.State.AttributesReset;
  r.Outcome = walk.Outcome;
  r.CommentsFound = walk.CommentsFound;
  r.Archive = ArchiveBytes(host);
  r.Log = host.Data(LogName);
  r.LogWritten = host.files.count(LogName) != 0;
  return r;
}

// Where the last end-record signature starts, or the archive's size when there is none.
size_t LastEndSignature(const std::vector<uint8_t>& a) {
  for (size_t i = a.size() >= 4 ? a.size() - 3 : 0; i-- > 0;) {
    if (a[i] == 0x50 && a[i + 1] == 0x4B && a[i + 2] == 0x05 && a[i + 3] == 0x06) return i;
  }
  return a.size();
}

void CheckFromEnd(const Result& fromEnd) {
  if (fromEnd.Bad) return;
  const Result again = Walk(fromEnd.Archive, true);
  if (again.Bad) Fail("a second walk from the end calls the cleaned archive bad");
  if (again.Archive != fromEnd.Archive) Fail("a second walk from the end changed the archive");
  if (again.Outcome != CommentOutcome::NoneRemoved || again.AttributesReset || again.LogWritten) {
    Fail("a second walk from the end still found something to remove");
  }
  CheckWithLibzip(fromEnd.Archive);
}

void Check(const std::vector<uint8_t>& original) {
  const Result forward = Walk(original, false);
  const Result fromEnd = Walk(original, true);
  if (!forward.Bad) {
    size_t end = LastEndSignature(original);
    if (original.size() - end > EndRecordSearchSpan) {
      if (!fromEnd.Bad || fromEnd.Archive != original) {
        Fail("an end record %zu bytes before the end was found from the end",
             original.size() - end);
      }
    } else if (!(fromEnd == forward)) {
      if (fromEnd.Bad) Fail("the walk from the end calls bad what the forward walk reads");
      if (fromEnd.Entries != forward.Entries) {
        Fail("%u entries from the end, %u forward", fromEnd.Entries, forward.Entries);
      }
      if (fromEnd.Archive != forward.Archive) {
        size_t i = 0;
        while (fromEnd.Archive[i] == forward.Archive[i]) ++i;
        Fail("byte %zu is %02x from the end, %02x forward", i, fromEnd.Archive[i],
             forward.Archive[i]);
      }
      Fail("the walks differ in outcome, attributes, comments found or the comment log");
    }
  }
  CheckFromEnd(fromEnd);
}

}  // namespace
}  // namespace pelmorix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmorix::fuzz;
  std::vector<uint8_t> input(data, data + size);
  Check(input);
  if (size > 0) {
    // Behind a program: the forward walk finds none of it, the walk from the end adds the
    // program's length to every offset.
    std::vector<uint8_t> behind(size_t{data[0]} + 1, 'M');
    behind.insert(behind.end(), input.begin(), input.end());
    CheckFromEnd(Walk(behind, true));
  }
  return 0;
}
