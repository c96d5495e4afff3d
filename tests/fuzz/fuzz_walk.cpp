// libFuzzer target: walks and scrubs one archive the way the run driver does, with /N and a
// comment log, over an archive held in memory, and checks what may change:
// - the archive keeps its size;
// - a byte changes only inside a comment the walker stopped at, or is the attribute byte of
//   a central header made under MS-DOS, and there only the bits 0x07 are cleared;
// - no changed comment chunk still holds an introducer (ESC, controls, [);
// - a second run over the result changes nothing, finds nothing to remove and gives the
//   same verdict;
// - the stops, the final state, the bytes and the comment log equal those of a plain
//   model of the walk written here from the record layouts;
// - unless the run calls the archive bad, libzip opened on the cleaned bytes shows no
//   archive comment and no file comment holding a live or unfinished introducer, and no
//   name holding ESC;
// - with strict cleaning (/X) the walk stops at the same comments, changes no byte outside
//   them that the plain run does not, reports no less, leaves every comment text holding
//   none of what terminals act on (see StrictInvariantBroken), and a second strict run
//   changes nothing.
// Every input is run twice: as it is, and placed behind a stored entry so that its records
// fall across the edge of the 64 KiB read window.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "fileio/guarded.h"
#include "fuzz_host.h"
#include "host/console.h"
#include "libzip_view.h"
#include "log/event_log.h"
#include "zip/extra_text.h"
#include "zip/scrubber.h"
#include "zip/walker.h"

namespace pelmorix::fuzz {
namespace {

uint32_t Le16(const std::vector<uint8_t>& b, uint64_t at) { return b[at] | b[at + 1] << 8; }
uint32_t Le32(const std::vector<uint8_t>& b, uint64_t at) {
  return Le16(b, at) | Le16(b, at + 2) << 16;
}

struct Stop {
  uint64_t Position;
  uint32_t Length;
  ZipSignature Signature;
  bool operator==(const Stop&) const = default;
};

// What one run did or must do to an archive.
struct Outcome {
  std::vector<Stop> Stops;
  ZipSignature Ending = 0;  // where the walk ended, before the final check; 0: at no record
  bool Bad = true;          // the verdict of the run
  uint32_t Entries = 0;
  bool AttributesReset = false;
  CommentOutcome Comments = CommentOutcome::NoneRemoved;
  std::vector<uint8_t> Archive;
  std::string Log;
  bool LogWritten = false;
  std::vector<uint64_t> DosAttributeBytes;  // offset 38 of each complete host-0 central header
};

// What a chunk hands on to the next chunk of one comment.
struct ModelCarry {
  int State = 0;      // 0 nothing, 1 inside a sequence, 2 after an unfinished introducer
  uint8_t Quote = 0;  // the quote that opened the string the sequence is in, or 0
};

void ModelRaise(CommentOutcome& outcome, int terminator) {
  if (terminator == 'p') {
    outcome = CommentOutcome::RemapRemoved;
  } else if (terminator >= 0 && outcome != CommentOutcome::RemapRemoved) {
    outcome = CommentOutcome::AnsiRemoved;
  }
}

// Erases text[from, end of the sequence] whose body is searched from `scan`; appends a blank
// per byte. Gives true when a terminator ended it, else everything from `from` is blank.
bool ModelRemove(std::vector<uint8_t>& text, size_t from, size_t scan, uint8_t& quote,
                 CommentOutcome& outcome) {
  static const std::string terminators = "ABCDHJKRfhmnpsu";
  for (size_t i = scan; i < text.size(); ++i) {
    if (quote == 0 && terminators.find(static_cast<char>(text[i])) != std::string::npos) {
      int terminator = text[i];
      size_t removed = i + 1 - from;
      text.erase(text.begin() + static_cast<ptrdiff_t>(from),
                 text.begin() + static_cast<ptrdiff_t>(i + 1));
      text.insert(text.end(), removed, ' ');
      ModelRaise(outcome, terminator);
      return true;
    }
    // A quoted string ends only at the quote that opened it.
    if (quote == 0 && (text[i] == '"' || text[i] == '\'')) {
      quote = text[i];
    } else if (quote != 0 && text[i] == quote) {
      quote = 0;
    }
  }
  std::fill(text.begin() + static_cast<ptrdiff_t>(from), text.end(), ' ');
  return false;
}

// The scrub of one chunk, searched afresh from its first character after every removal.
bool ModelScrubChunkBytes(std::vector<uint8_t>& text, CommentOutcome& outcome, ModelCarry& carry) {
  const size_t n = text.size();
  if (n == 0) return false;
  bool changed = false;
  if (carry.State == 1) {
    changed = true;
    if (!ModelRemove(text, 0, 0, carry.Quote, outcome)) return true;
    carry = {};
  } else if (carry.State == 2) {
    size_t i = 0;
    while (i < n && InRun(text[i])) ++i;
    if (i == n) return false;
    carry = {};
    if (text[i] == '[') {
      changed = true;
      uint8_t quoted = 0;
      if (!ModelRemove(text, 0, i + 1, quoted, outcome)) {
        carry = {1, quoted};
        return true;
      }
    }
  }
  for (;;) {
    size_t p = 0, bracket = 0;
    for (; p < n; ++p) {
      if (text[p] != 0x1B) continue;
      bracket = p + 1;
      while (bracket < n && InRun(text[bracket])) ++bracket;
      if (bracket < n && text[bracket] == '[') break;
    }
    if (p == n) break;
    changed = true;
    uint8_t quoted = 0;
    if (!ModelRemove(text, p, bracket + 1, quoted, outcome)) {
      carry = {1, quoted};
      break;
    }
  }
  if (EndsUnfinished(text.data(), n)) {
    size_t j = n;
    while (InRun(text[j - 1])) --j;
    std::fill(text.begin() + static_cast<ptrdiff_t>(j - 1), text.end(), ' ');
    carry = {2, 0};
    changed = true;
  }
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != 0x1B) continue;
    size_t j = i + 1;
    bool nul = false;
    while (j < n && InRun(text[j])) nul |= text[j++] == 0;
    if (nul) {
      std::fill(text.begin() + static_cast<ptrdiff_t>(i), text.begin() + static_cast<ptrdiff_t>(j),
                ' ');
      changed = true;
    }
  }
  return changed;
}

// Every change is reported: a chunk that changed says at least that sequences were removed.
bool ModelScrubChunk(std::vector<uint8_t>& text, CommentOutcome& outcome, ModelCarry& carry) {
  const bool changed = ModelScrubChunkBytes(text, outcome, carry);
  if (changed && outcome == CommentOutcome::NoneRemoved) outcome = CommentOutcome::AnsiRemoved;
  return changed;
}

std::string LogEntry(const std::vector<uint8_t>& chunk) {
  return std::string("Comment Found in ") + ArchiveName + ":\r\n" +
         std::string(chunk.begin(), chunk.end()) + "\r\n\r\n";
}

// Scrubs a comment in the model; gives the position behind its last byte present. The
// changed chunks of a shown text go to `joined`, where given, not to the log.
uint64_t ModelScrubComment(Outcome& m, uint64_t start, uint32_t length,
                           std::vector<uint8_t>* joined = nullptr) {
  const uint64_t size = m.Archive.size();
  uint64_t at = start;
  ModelCarry carry;
  for (uint32_t remaining = length; remaining > 0;) {
    uint32_t requested = std::min<uint32_t>(ChunkSize, remaining);
    remaining -= requested;
    uint64_t n = at < size ? std::min<uint64_t>(requested, size - at) : 0;
    std::vector<uint8_t> chunk(m.Archive.begin() + static_cast<ptrdiff_t>(at),
                               m.Archive.begin() + static_cast<ptrdiff_t>(at + n));
    if (ModelScrubChunk(chunk, m.Comments, carry)) {
      std::copy(chunk.begin(), chunk.end(), m.Archive.begin() + static_cast<ptrdiff_t>(at));
      if (joined != nullptr) {
        joined->insert(joined->end(), chunk.begin(), chunk.end());
      } else {
        m.Log += LogEntry(chunk);
      }
      m.LogWritten = true;
    }
    at += n;
  }
  return at;
}

// The spans of a central header's extra field that readers show as text.
std::vector<std::pair<uint64_t, uint32_t>> ModelExtraText(const std::vector<uint8_t>& b,
                                                          uint64_t at, uint64_t end) {
  std::vector<std::pair<uint64_t, uint32_t>> spans;
  auto add = [&](uint64_t from, uint64_t length) {
    if (length > 0) spans.push_back({from, static_cast<uint32_t>(length)});
  };
  while (at + 4 <= end) {
    uint32_t id = Le16(b, at);
    uint64_t data = at + 4;
    uint64_t size = std::min<uint64_t>(Le16(b, at + 2), end - data);
    auto tagged = [&](const char* tag) { return size >= 4 && std::memcmp(&b[data], tag, 4) == 0; };
    if (id == 0x6375 && size > 5) add(data + 5, size - 5);
    if (id == 0xFB4A) add(data, std::min<uint64_t>(4, size));
    if ((id == 0x2605 || id == 0x2705) && size >= 5 && tagged("ZPIT") &&
        size >= b[data + 4] + 13u) {
      add(data + 5, b[data + 4]);
    }
    if (id == 0x4D49 && size >= 16 && tagged("VMSV")) add(data + 12, 4);
    if (id == 0x4D63 && size == 64 && tagged("dZip"))
      add(data + 33, std::min<uint32_t>(b[data + 32], 31));
    at = data + size;
  }
  return spans;
}

// The forward walk: each record where the previous one ends, fixed parts only, lengths
// unsigned, a position past the largest 32-bit one held there.
Outcome Model(const std::vector<uint8_t>& archive) {
  Outcome m;
  m.Archive = archive;
  const uint64_t size = archive.size();
  auto fits = [&](uint64_t at, uint64_t n) { return at <= size && n <= size - at; };
  auto cap = [](uint64_t p) { return std::min<uint64_t>(p, LargestWalkPosition); };
  uint64_t pos = 0;
  for (;;) {
    if (!fits(pos, 4)) return m;
    ZipSignature signature = Le32(archive, pos);
    if (signature == LocalHeaderSig) {
      if (!fits(pos, 30)) return m;
      pos = cap(pos + 30 + Le16(archive, pos + 26) + Le16(archive, pos + 28) +
                Le32(archive, pos + 18));
    } else if (signature == CentralHeaderSig) {
      ++m.Entries;
      if (!fits(pos, 46)) return m;
      uint32_t commentLength = Le16(archive, pos + 32);
      uint64_t extraAt = pos + 46 + Le16(archive, pos + 28);
      uint64_t extraEnd = std::min<uint64_t>(extraAt + Le16(archive, pos + 30), size);
      auto texts = extraAt < size ? ModelExtraText(archive, extraAt, extraEnd)
                                  : std::vector<std::pair<uint64_t, uint32_t>>{};
      if (archive[pos + 5] == 0) {
        m.DosAttributeBytes.push_back(pos + 38);
        if (m.Archive[pos + 38] & 0x07) {
          m.Archive[pos + 38] &= ~0x07;
          m.AttributesReset = true;
        }
      }
      pos = cap(pos + 46 + Le16(archive, pos + 28) + Le16(archive, pos + 30));
      // The texts of one header are one entry of the comment log.
      std::vector<uint8_t> joined;
      for (const auto& [at, length] : texts) {
        m.Stops.push_back({at, length, CentralHeaderSig});
        ModelScrubComment(m, at, length, &joined);
      }
      if (!joined.empty()) m.Log += LogEntry(joined);
      if (commentLength != 0) {
        m.Stops.push_back({pos, commentLength, CentralHeaderSig});
        pos = ModelScrubComment(m, pos, commentLength);
      }
    } else if (signature == EndOfCentralSig) {
      if (!fits(pos, 22)) return m;
      uint32_t commentLength = Le16(archive, pos + 20);
      m.Ending = EndOfCentralSig;
      if (commentLength != 0) {
        m.Stops.push_back({pos + 22, commentLength, EndOfCentralSig});
        ModelScrubComment(m, pos + 22, commentLength);
      }
      return m;
    } else {
      return m;
    }
  }
}

// The walk and the scrub as the run driver calls them, on an archive in memory.
enum class Strict { no, yes };
Outcome RunProgram(const std::vector<uint8_t>& archive, Strict strict = Strict::no) {
  FuzzRun fuzz(archive, false);
  fuzz.run.Switches.StrictCleaning = strict == Strict::yes;
  ArchiveFile& file = fuzz.file;
  Outcome o;
  WalkState state;
  // Every stop at a comment passes a whole central header or ends the walk.
  const size_t mostCalls = archive.size() / 46 + 2;
  for (size_t calls = 0;; ++calls) {
    if (calls == mostCalls) Fail("the walk made %zu calls without ending", calls);
    WalkToNextComment(file, state, fuzz.run.Switches);
    if (state.CommentLength != 0 || !state.ShownExtra.Empty()) {
      if (state.Signature != CentralHeaderSig && state.Signature != EndOfCentralSig) {
        Fail("a comment of %u bytes with signature %08x", state.CommentLength, state.Signature);
      }
      if (!state.ShownExtra.Empty() && state.Signature != CentralHeaderSig) {
        Fail("extra-field text outside a central header");
      }
      uint64_t start = file.Position();
      // The texts of the extra field the walk stopped at, as the scrub finds them there: its
      // bytes are as they were, as no scrub has reached them yet.
      if (!state.ShownExtra.Empty()) {
        const uint64_t extraAt = state.ShownExtra.Position;
        const size_t held = static_cast<size_t>(std::min<uint64_t>(
            state.ShownExtra.Length, archive.size() - std::min<uint64_t>(extraAt, archive.size())));
        ForEachShownText(
            std::span<const uint8_t>(archive.data() + std::min<uint64_t>(extraAt, archive.size()),
                                     held),
            [&](uint32_t offset, uint16_t length) {
              o.Stops.push_back({extraAt + offset, length, state.Signature});
            },
            [](std::span<const uint8_t>) {});
      }
      if (state.CommentLength != 0) {
        o.Stops.push_back({start, state.CommentLength, state.Signature});
      }
      ScrubTextsAndComment(file, fuzz.log, state.ShownExtra, state.CommentLength, o.Comments);
      uint64_t present = start < archive.size()
                             ? std::min<uint64_t>(state.CommentLength, archive.size() - start)
                             : 0;
      if (file.Position() != start + present) {
        Fail("the scrub of the comment at %llu left the file at %llu, not %llu",
             static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(file.Position()),
             static_cast<unsigned long long>(start + present));
      }
    }
    if (state.Signature == EndOfCentralSig || state.Bad != BadReason::None) break;
  }
  o.Ending = state.Signature;
  o.Bad = state.Signature != EndOfCentralSig ||
          WhyReadersSeeAnotherArchive(file, state) != BadReason::None;
  fuzz.CloseAndCheck(archive.size());
  fuzz.log.Close();
  const MemoryHost& host = fuzz.host;
  o.Entries = state.EntryCount;
  o.AttributesReset = state.AttributesReset;
  o.Archive = ArchiveBytes(host);
  o.Log = host.Data(LogName);
  o.LogWritten = host.files.count(LogName) != 0;
  return o;
}

// What breaks the promise of strict cleaning in a cleaned text, or nullptr: ESC, ENQ, BEL, SO,
// SI, FF, VT or another C0 control than NUL, BS, TAB, LF, CR, CAN and SUB; C2 last, before
// NUL or before 0x80-0x9F; a byte 0x80-0x9F outside a complete, valid UTF-8 character.
const char* StrictInvariantBroken(const uint8_t* text, size_t n) {
  auto kept = [](uint8_t c) {
    return c == 0x00 || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0D || c == 0x18 || c == 0x1A;
  };
  for (size_t i = 0; i < n;) {
    const uint8_t c = text[i];
    if (c < 0x20 && !kept(c)) return "a control terminals act on";
    if (c == 0xC2 &&
        (i + 1 == n || text[i + 1] == 0x00 || (text[i + 1] >= 0x80 && text[i + 1] <= 0x9F))) {
      return "C2 last, before NUL or before a C1 byte";
    }
    size_t need = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    if (c >= 0xE0 && c <= 0xEF) need = 2;
    if (c >= 0xF0 && c <= 0xF4) need = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
    bool valid = need > 0 && i + need < n && text[i + 1] >= low && text[i + 1] <= high;
    for (size_t k = 2; valid && k <= need; ++k) valid = text[i + k] >= 0x80 && text[i + k] <= 0xBF;
    if (valid) {
      i += need + 1;
      continue;
    }
    if (c >= 0x80 && c <= 0x9F) return "a byte 0x80-0x9F outside a UTF-8 character";
    ++i;
  }
  return nullptr;
}

bool InsideStop(const std::vector<Stop>& stops, uint64_t offset);

void CheckStrict(const std::vector<uint8_t>& original, const Outcome& plain) {
  const Outcome strict = RunProgram(original, Strict::yes);
  const std::vector<uint8_t>& after = strict.Archive;
  if (strict.Stops != plain.Stops) Fail("with /X the walk stopped at other comments");
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] != plain.Archive[i] && !InsideStop(plain.Stops, i)) {
      Fail("with /X byte %zu outside every comment is %02x, not %02x", i, after[i],
           plain.Archive[i]);
    }
  }
  if (strict.Comments < plain.Comments) Fail("/X reported less than the plain run");
  for (const Stop& s : strict.Stops) {
    if (s.Position >= after.size()) continue;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(s.Length, after.size() - s.Position));
    if (const char* broken = StrictInvariantBroken(&after[s.Position], n)) {
      Fail("with /X the text at %llu holds %s", static_cast<unsigned long long>(s.Position),
           broken);
    }
  }
  const Outcome again = RunProgram(after, Strict::yes);
  if (again.Archive != after) Fail("a second run with /X changed the archive again");
}

// The first offset from `from` on where the two equally long archives differ, or their size.
size_t NextDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t from) {
  constexpr size_t Block = 256;
  while (from < a.size()) {
    size_t n = std::min(Block, a.size() - from);
    if (std::memcmp(&a[from], &b[from], n) != 0) {
      while (a[from] == b[from]) ++from;
      return from;
    }
    from += n;
  }
  return a.size();
}

bool InsideStop(const std::vector<Stop>& stops, uint64_t offset) {
  return std::any_of(stops.begin(), stops.end(), [&](const Stop& s) {
    return offset >= s.Position && offset - s.Position < s.Length;
  });
}

void Check(const std::vector<uint8_t>& original) {
  const Outcome got = RunProgram(original);
  const Outcome want = Model(original);
  const std::vector<uint8_t>& after = got.Archive;

  if (after.size() != original.size()) {
    Fail("the archive went from %zu to %zu bytes", original.size(), after.size());
  }
  for (size_t i = NextDifference(original, after, 0); i < original.size();
       i = NextDifference(original, after, i + 1)) {
    if (InsideStop(got.Stops, i)) continue;
    bool attribute = std::find(want.DosAttributeBytes.begin(), want.DosAttributeBytes.end(), i) !=
                     want.DosAttributeBytes.end();
    if (!attribute) {
      Fail("byte %zu changed from %02x to %02x outside every comment and attribute byte", i,
           original[i], after[i]);
    }
    if ((after[i] & ~0x07) != (original[i] & ~0x07) || (after[i] & original[i]) != after[i]) {
      Fail("attribute byte %zu went from %02x to %02x", i, original[i], after[i]);
    }
  }
  for (const Stop& s : got.Stops) {
    for (uint64_t at = s.Position; at < s.Position + s.Length && at < after.size();
         at += ChunkSize) {
      size_t n = static_cast<size_t>(
          std::min<uint64_t>({ChunkSize, s.Position + s.Length - at, after.size() - at}));
      if (std::memcmp(&after[at], &original[at], n) != 0 && HoldsIntroducer(&after[at], n)) {
        Fail("the changed chunk at %llu still holds an introducer",
             static_cast<unsigned long long>(at));
      }
    }
  }

  if (got.Stops != want.Stops) {
    size_t i = 0;
    while (i < got.Stops.size() && i < want.Stops.size() && got.Stops[i] == want.Stops[i]) ++i;
    auto at = [](const std::vector<Stop>& stops, size_t k) {
      return k < stops.size() ? static_cast<unsigned long long>(stops[k].Position) : ~0ull;
    };
    Fail("the walker stopped at %zu comments, the model at %zu; stop %zu at %llu, not %llu",
         got.Stops.size(), want.Stops.size(), i, at(got.Stops, i), at(want.Stops, i));
  }
  if (got.Ending != want.Ending)
    Fail("the walk ended with %08x, not %08x", got.Ending, want.Ending);
  if (got.Ending == EndOfCentralSig && got.Entries != want.Entries) {
    Fail("%u entries counted, %u met", got.Entries, want.Entries);
  }
  if (got.AttributesReset != want.AttributesReset) Fail("AttributesReset is wrong");
  if (got.Comments != want.Comments) {
    Fail("outcome %d, expected %d", static_cast<int>(got.Comments),
         static_cast<int>(want.Comments));
  }
  if (after != want.Archive) {
    size_t i = 0;
    while (after[i] == want.Archive[i]) ++i;
    Fail("byte %zu is %02x, expected %02x", i, after[i], want.Archive[i]);
  }
  if (got.LogWritten != want.LogWritten || got.Log != want.Log) {
    Fail("the comment log holds %zu bytes, expected %zu", got.Log.size(), want.Log.size());
  }

  if (!got.Bad) CheckWithLibzip(after);
  CheckStrict(original, got);

  const Outcome again = RunProgram(after);
  if (again.Archive != after) Fail("a second run changed the archive again");
  if (again.Bad != got.Bad) Fail("a second run gave another verdict");
  if (again.Comments != CommentOutcome::NoneRemoved || again.AttributesReset || again.LogWritten) {
    Fail("a second run still found something to remove");
  }
}

// The input behind a stored entry whose data ends where half of the input is still
// within the first read window.
std::vector<uint8_t> BehindWindowEdge(const uint8_t* data, size_t size) {
  uint32_t start = static_cast<uint32_t>(
      std::max<int64_t>(30, int64_t{ReadWindowSize} - static_cast<int64_t>(size / 2)));
  std::vector<uint8_t> archive(start, 0);
  const uint32_t dataSize = start - 30;
  const uint8_t header[] = {0x50, 0x4B, 0x03, 0x04};
  std::memcpy(archive.data(), header, sizeof header);
  for (int i = 0; i < 4; ++i) archive[18 + i] = static_cast<uint8_t>(dataSize >> (8 * i));
  archive.insert(archive.end(), data, data + size);
  return archive;
}

}  // namespace
}  // namespace pelmorix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmorix::fuzz;
  Check(std::vector<uint8_t>(data, data + size));
  Check(BehindWindowEdge(data, size));
  return 0;
}
