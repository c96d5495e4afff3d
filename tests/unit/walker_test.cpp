// The record walker: where it stops, what it counts, which attribute fields it writes.
#include "zip/walker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver/run.h"
#include "rig.h"
#include "zip_builder.h"

namespace pelmorix::testing {
namespace {

using namespace std::string_literals;

constexpr uint32_t AnyPosition = 0xFFFFFFFF;

/// Where one call of the walker returned.
struct Stop {
  ZipSignature signature;
  uint16_t commentLength;
  uint32_t entryCount;
  uint32_t position;  ///< AnyPosition: not looked at (a bad archive has no place of use)
  BadReason bad = BadReason::None;

  bool operator==(const Stop& o) const {
    return signature == o.signature && commentLength == o.commentLength &&
           entryCount == o.entryCount && bad == o.bad &&
           (position == AnyPosition || o.position == AnyPosition || position == o.position);
  }
};

std::ostream& operator<<(std::ostream& os, const Stop& s) {
  os << "{sig 0x" << std::hex << s.signature << std::dec << ", comment " << s.commentLength
     << ", entries " << s.entryCount << ", " << s.bad << ", at ";
  if (s.position == AnyPosition) return os << "any}";
  return os << s.position << "}";
}

/// A stop at no record, the archive bad for `reason`, after `entries` central headers.
Stop Bad(BadReason reason, uint32_t entries = 0) { return {0, 0, entries, AnyPosition, reason}; }

SwitchSet Resets(bool readOnly, bool hidden, bool system) {
  SwitchSet s;
  s.ResetReadOnly = readOnly;
  s.ResetHidden = hidden;
  s.ResetSystem = system;
  return s;
}

const SwitchSet NoResets = Resets(false, false, false);
const SwitchSet AllResets = Resets(true, true, true);

/// Calls the walker the way the driver does, passing over each comment as the scrubber
/// would, until the end record or a bad archive.
std::vector<Stop> WalkAll(Rig& rig, WalkState& state, const SwitchSet& switches) {
  std::vector<Stop> stops;
  for (int call = 0; call < 1000; ++call) {
    WalkToNextComment(rig.file, state, switches);
    stops.push_back({state.Signature, state.CommentLength, state.EntryCount,
                     static_cast<uint32_t>(rig.file.Position()), state.Bad});
    if (state.Signature == EndOfCentralSig || state.Bad != BadReason::None) break;
    rig.file.SeekTo(rig.file.Position() + state.CommentLength);
  }
  return stops;
}

struct StopCase {
  const char* name;
  std::string archive;
  std::vector<Stop> stops;
};

std::vector<StopCase> StopCases() {
  std::vector<StopCase> cases;
  const Stop cutShort = Bad(BadReason::CutShort);
  const Stop noSignature = Bad(BadReason::NoSignature);
  cases.push_back({"empty file", "", {cutShort}});
  cases.push_back({"one byte", "P", {cutShort}});
  cases.push_back({"two bytes", "PK", {cutShort}});
  cases.push_back({"three bytes of an end record", "PK\x05", {cutShort}});

  {
    ZipBuilder z;
    z.End();
    cases.push_back({"end record alone", z.Bytes(), {{EndOfCentralSig, 0, 0, 22}}});
  }
  {
    ZipBuilder z;
    z.End(EndFields().Comment(std::string(40, 'c')));
    cases.push_back(
        {"end record with a 40-byte comment", z.Bytes(), {{EndOfCentralSig, 40, 0, 22}}});
  }
  {
    // Only the second of three entries has a file comment.
    ZipBuilder z;
    z.Local(LocalFields().Name("ONE.TXT"));
    z.Local(LocalFields().Name("TWO.TXT"));
    z.Local(LocalFields().Name("THREE.TXT"));
    z.Central(CentralFields().Name("ONE.TXT"));
    uint32_t second = z.Central(CentralFields().Name("TWO.TXT").Comment(std::string(25, 'k')));
    z.Central(CentralFields().Name("THREE.TXT"));
    uint32_t end = z.End(EndFields().TotalEntries(3));
    cases.push_back(
        {"three entries, the second commented",
         z.Bytes(),
         {{CentralHeaderSig, 25, 2, second + 46 + 7}, {EndOfCentralSig, 0, 3, end + 22}}});
  }
  {
    ZipBuilder z;
    z.Local();
    z.Local(LocalFields().Name("B.TXT"));
    uint32_t first = z.Central(CentralFields().Extra("XX").Comment("first"));
    uint32_t second = z.Central(CentralFields().Name("B.TXT").Comment(std::string(300, 's')));
    uint32_t end = z.End(EndFields().Comment("archive comment").TotalEntries(2));
    cases.push_back({"two commented entries and a commented end record",
                     z.Bytes(),
                     {{CentralHeaderSig, 5, 1, first + 46 + 5 + 2},
                      {CentralHeaderSig, 300, 2, second + 46 + 5},
                      {EndOfCentralSig, 15, 2, end + 22}}});
  }
  {
    // The totals of the end record are not what the walk counts.
    ZipBuilder z;
    z.Central();
    z.Central();
    uint32_t end = z.End(EndFields().TotalEntries(7));
    cases.push_back(
        {"end record totals that differ", z.Bytes(), {{EndOfCentralSig, 0, 2, end + 22}}});
  }
  {
    // An executable ahead of valid records: no search for a later signature.
    ZipBuilder z;
    z.Raw("MZ\x90\x00\x03\x00\x00\x00"s);
    z.Raw(std::string(100, '\x00'));
    z.Local();
    z.Central(CentralFields().Comment("hello").Attributes(0x27));
    z.End();
    cases.push_back({"self-extracting prefix", z.Bytes(), {noSignature}});
  }
  {
    ZipBuilder z;
    z.Local(LocalFields().Data(std::string(10, 'd')).CompressedSize(100));
    cases.push_back({"cut inside file data", z.Bytes(), {cutShort}});
  }
  {
    // Sizes that follow the data: the walk takes the data's first bytes for a signature.
    ZipBuilder z;
    z.Local(LocalFields().Data("\x78\x9c\x4b\x4c\x4a\x06\x00"s).Flags(0x0008).CompressedSize(0));
    z.Raw("PK\x07\x08" + Le32(0x12345678) + Le32(7) + Le32(3));
    z.Central();
    z.End();
    cases.push_back({"entry with a data descriptor", z.Bytes(), {noSignature}});
  }
  {
    ZipBuilder z;
    z.Local();
    z.Raw("PK\x07\x08" + Le32(0x12345678) + Le32(4) + Le32(4));
    z.Central();
    z.End();
    cases.push_back({"data descriptor signature where a record is due", z.Bytes(), {noSignature}});
  }
  {
    ZipBuilder z;
    z.Local();
    z.Central();
    z.Raw("PK\x06\x06" + std::string(52, '\x00'));
    z.End();
    cases.push_back({"zip64 end record", z.Bytes(), {Bad(BadReason::NoSignature, 1)}});
  }
  {
    // Lengths of 32768 and more move forward; taken as signed they would move back.
    ZipBuilder z;
    z.Local(LocalFields().Name(std::string(0x8000, 'n')).Extra(std::string(0x9000, 'x')).Data(""));
    z.Central(CentralFields().Name(std::string(0xFFFF, 'm')).Extra(std::string(0x8001, 'y')));
    uint32_t end = z.End(EndFields().TotalEntries(1));
    cases.push_back({"name and extra lengths of 32768 and more",
                     z.Bytes(),
                     {{EndOfCentralSig, 0, 1, end + 22}}});
  }
  {
    // The second entry's compressed size is 2^32 - 52: counted unsigned and without
    // wrap-around it reaches past the end; wrapped to 32 bits it would land on the end
    // record that stands as the first entry's file name.
    ZipBuilder z;
    ZipBuilder endRecord;
    endRecord.End();
    z.Local(LocalFields().Name(endRecord.Bytes()).Data(""));
    z.Local(LocalFields().Name("").Data("").CompressedSize(0xFFFFFFCC));
    cases.push_back({"compressed size of 2^31 and more", z.Bytes(), {cutShort}});
  }
  {
    // A file comment that runs past the end: the walk returns at it, then finds nothing.
    ZipBuilder z;
    uint32_t central = z.Central(CentralFields().CommentLength(300));
    cases.push_back({"file comment past the end",
                     z.Bytes(),
                     {{CentralHeaderSig, 300, 1, central + 46 + 5}, Bad(BadReason::CutShort, 1)}});
  }
  {
    // A file name that runs past the end: the comment's place still counts from the header.
    ZipBuilder z;
    CentralFields f = CentralFields().Comment("c");
    f.nameLength = 1280;
    uint32_t central = z.Central(f);
    cases.push_back({"file name past the end",
                     z.Bytes(),
                     {{CentralHeaderSig, 1, 1, central + 46 + 1280}, Bad(BadReason::CutShort, 1)}});
  }
  {
    // The entry count is not limited to 8 bits.
    ZipBuilder z;
    for (int i = 0; i < 256; ++i) z.Central();
    uint32_t end = z.End(EndFields().TotalEntries(256));
    cases.push_back({"256 entries", z.Bytes(), {{EndOfCentralSig, 0, 256, end + 22}}});
  }
  return cases;
}

TEST(WalkerTest, StopsAtCommentsTheEndRecordAndBadData) {
  for (const StopCase& c : StopCases()) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open(c.archive);
    WalkState state;
    std::vector<Stop> stops = WalkAll(rig, state, AllResets);
    EXPECT_EQ(stops, c.stops);
    // No attribute asks for a reset in these archives, so nothing may be written.
    EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
    EXPECT_FALSE(state.AttributesReset);
    EXPECT_EQ(rig.host.Data("A.ZIP"), c.archive);
  }
}

TEST(WalkerTest, CommentLengthIsClearedOnEveryCall) {
  // A state left over from a stop at a comment must not make the next call stop early.
  ZipBuilder z;
  z.Central();
  uint32_t end = z.End(EndFields().TotalEntries(1));
  Rig rig;
  rig.Open(z.Bytes());
  WalkState state;
  state.CommentLength = 77;
  state.Signature = CentralHeaderSig;
  WalkToNextComment(rig.file, state, NoResets);
  EXPECT_EQ(state.Signature, EndOfCentralSig);
  EXPECT_EQ(state.CommentLength, 0);
  EXPECT_EQ(state.EntryCount, 1u);
  EXPECT_EQ(rig.file.Position(), end + 22);
}

struct AttributeCase {
  const char* name;
  uint8_t hostSystem;
  uint32_t attributes;
  SwitchSet switches;
  bool written;
  uint32_t writtenValue;
};

TEST(WalkerTest, ClearsOnlyTheRequestedAttributeBits) {
  const AttributeCase cases[] = {
      {"system alone clears system and hidden", 0, 0x27, Resets(false, false, true), true, 0x21},
      {"hidden alone", 0, 0x27, Resets(false, true, false), true, 0x25},
      {"read-only alone", 0, 0x27, Resets(true, false, false), true, 0x26},
      {"all three", 0, 0x27, AllResets, true, 0x20},
      {"read-only and system", 0, 0x27, Resets(true, false, true), true, 0x20},
      {"upper bytes kept", 0, 0x56341227, Resets(false, false, true), true, 0x56341221},
      {"every other bit kept", 0, 0xFFFFFFFF, AllResets, true, 0xFFFFFFF8},
      {"hidden only, under system", 0, 0x02, Resets(false, false, true), true, 0x00},
      {"system bit left by hidden", 0, 0x24, Resets(false, true, false), false, 0},
      {"read-only bit left by system", 0, 0x21, Resets(false, false, true), false, 0},
      {"no bit to clear", 0, 0x20, AllResets, false, 0},
      {"no switch given", 0, 0x27, NoResets, false, 0},
      {"made under Unix", 3, 0x27, AllResets, false, 0},
      {"made under Unix, mode bits", 3, 0x81A40027, AllResets, false, 0},
  };
  for (const AttributeCase& c : cases) {
    for (bool resetBefore : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (resetBefore ? ", reset flag already set" : ""));
      ZipBuilder z;
      z.Local();
      uint32_t central =
          z.Central(CentralFields().HostSystem(c.hostSystem).Attributes(c.attributes));
      uint32_t end = z.End(EndFields().TotalEntries(1));
      Rig rig;
      rig.Open(z.Bytes());
      WalkState state;
      state.AttributesReset = resetBefore;
      WalkToNextComment(rig.file, state, c.switches);
      EXPECT_EQ(state.Signature, EndOfCentralSig);
      EXPECT_EQ(rig.file.Position(), end + 22);

      std::string expected = z.Bytes();
      rig.file.FlushWrites();  // as the close would
      std::vector<Call> writes = rig.host.CallsOf(Op::WriteAt);
      if (c.written) {
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].position, central + 38);
        EXPECT_EQ(writes[0].data, Le32(c.writtenValue));
        expected.replace(central + 38, 4, Le32(c.writtenValue));
        EXPECT_TRUE(state.AttributesReset);
      } else {
        EXPECT_TRUE(writes.empty());
        EXPECT_EQ(state.AttributesReset, resetBefore);
      }
      EXPECT_EQ(rig.host.Data("A.ZIP"), expected);
    }
  }
}

// The attributes are changed in the read window before the walk returns at the comment, and
// go to disk with the window's other changes.
TEST(WalkerTest, StagesTheAttributesBeforeReturningAtTheComment) {
  ZipBuilder z;
  z.Local();
  uint32_t central = z.Central(CentralFields().Comment("see me").Attributes(0x23));
  z.End(EndFields().TotalEntries(1));
  Rig rig;
  rig.Open(z.Bytes());
  WalkState state;
  WalkToNextComment(rig.file, state, AllResets);
  EXPECT_EQ(state.Signature, CentralHeaderSig);
  EXPECT_EQ(state.CommentLength, 6);
  EXPECT_EQ(rig.file.Position(), central + 46 + 5);
  EXPECT_TRUE(state.AttributesReset);
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
  // The comment itself is left to the scrubber.
  std::string comment(6, '\0');
  EXPECT_EQ(rig.file.ReadBlock(reinterpret_cast<uint8_t*>(comment.data()), 6), 6u);
  EXPECT_EQ(comment, "see me");
  std::string attributes(4, '\0');
  rig.file.SeekTo(central + 38);
  rig.file.ReadBlock(reinterpret_cast<uint8_t*>(attributes.data()), 4);
  EXPECT_EQ(attributes, Le32(0x20)) << "the window holds the new attributes";
  rig.file.FlushWrites();
  std::vector<Call> writes = rig.host.CallsOf(Op::WriteAt);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, central + 38);
  EXPECT_EQ(writes[0].data, Le32(0x20));
}

TEST(WalkerTest, AttributeChangesStayWhenTheArchiveIsCutBetweenCentralHeaders) {
  ZipBuilder z;
  z.Local();
  z.Local(LocalFields().Name("B.TXT"));
  uint32_t first = z.Central(CentralFields().Attributes(0x27));
  uint32_t second = z.Central(CentralFields().Name("B.TXT").Attributes(0x22));
  Rig rig;
  rig.Open(z.Bytes());
  WalkState state;
  std::vector<Stop> stops = WalkAll(rig, state, AllResets);
  EXPECT_EQ(stops, (std::vector<Stop>{Bad(BadReason::CutShort, 2)}));
  EXPECT_TRUE(state.AttributesReset);
  std::string expected = z.Bytes();
  expected.replace(first + 38, 4, Le32(0x20));
  expected.replace(second + 38, 4, Le32(0x20));
  rig.file.CloseKeepingTime();
  EXPECT_EQ(rig.host.Data("A.ZIP"), expected);
}

TEST(WalkerTest, ArchiveCutInsideAFixedPartIsBadAndNothingIsWritten) {
  struct Case {
    const char* name;
    size_t keep;  ///< bytes of the whole archive kept
  };
  // Local header at 0 (35 bytes with its name), central header at 34, hidden and read-only,
  // with a file comment length of 25 that must never be taken.
  ZipBuilder z;
  z.Local(LocalFields().Data(""));
  uint32_t central = z.Central(CentralFields().Attributes(0x23).CommentLength(25));
  const Case cases[] = {
      {"inside the local header's 26 bytes", 4 + 10},
      {"inside the central header's 34 bytes", central + 20},
      {"after the central header's 34 bytes", central + 38},
      {"inside the central header's last 8 bytes, attribute byte present", central + 40},
      {"one byte short of the central header's fixed part", central + 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = z.Bytes().substr(0, c.keep);
    Rig rig;
    rig.Open(archive);
    WalkState state;
    WalkToNextComment(rig.file, state, AllResets);
    EXPECT_EQ(state.Signature, 0u);
    EXPECT_EQ(state.Bad, BadReason::CutShort);
    EXPECT_EQ(state.CommentLength, 0);
    EXPECT_FALSE(state.AttributesReset);
    EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
    EXPECT_EQ(rig.host.Data("A.ZIP"), archive);
  }
}

TEST(WalkerTest, EndRecordCutInsideItsFixedPartIsBad) {
  ZipBuilder z;
  z.End(EndFields().Comment("abc"));
  for (size_t keep : {size_t{4}, size_t{10}, size_t{21}}) {
    SCOPED_TRACE(keep);
    Rig rig;
    rig.Open(z.Bytes().substr(0, keep));
    WalkState state;
    WalkToNextComment(rig.file, state, NoResets);
    EXPECT_EQ(state.Signature, 0u);
    EXPECT_EQ(state.Bad, BadReason::CutShort);
    EXPECT_EQ(state.CommentLength, 0);
  }
}

TEST(WalkerTest, StopsAtTextInACentralExtraField) {
  // A unicode comment subfield: version byte, CRC, then the text; no file comment.
  const std::string text = "\x1b[0;68;\"dir\";13p";
  std::string extra =
      "\x75\x63"s + static_cast<char>(5 + text.size()) + "\x00"s + "\x01" + Le32(0) + text;
  ZipBuilder z;
  z.Local();
  z.Local(LocalFields().Name("B.TXT"));
  uint32_t first = z.Central(CentralFields().Extra(extra));
  uint32_t second = z.Central(CentralFields().Name("B.TXT").Extra(extra).Comment("cc"));
  uint32_t end = z.End();
  Rig rig;
  rig.Open(z.Bytes());
  WalkState state;
  WalkToNextComment(rig.file, state, NoResets);
  EXPECT_EQ(state.Signature, CentralHeaderSig);
  EXPECT_EQ(state.CommentLength, 0);
  EXPECT_EQ(state.ShownExtra,
            (ShownExtraField{first + 46 + 5, static_cast<uint16_t>(extra.size())}));
  EXPECT_EQ(rig.file.Position(), first + 46 + 5 + extra.size());
  WalkToNextComment(rig.file, state, NoResets);
  EXPECT_EQ(state.CommentLength, 2);
  EXPECT_EQ(state.ShownExtra,
            (ShownExtraField{second + 46 + 5, static_cast<uint16_t>(extra.size())}));
  rig.file.SeekTo(rig.file.Position() + 2);
  WalkToNextComment(rig.file, state, NoResets);
  EXPECT_EQ(state.Signature, EndOfCentralSig);
  EXPECT_TRUE(state.ShownExtra.Empty()) << "each call starts without text";
  EXPECT_EQ(rig.file.Position(), end + 22);
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u) << "the walker only finds the text";
}

// An extra field readers show nothing of (an extended timestamp, a QDOS subfield of no data)
// is no stop, whatever its bytes hold.
TEST(WalkerTest, PassesAnExtraFieldThatShowsNoText) {
  const std::string timestamp = "UT\x05\x00\x01\x1b[2J"s;
  const std::string emptyQdos = "\x4a\xfb\x00\x00"s;
  for (const std::string& extra : {timestamp, emptyQdos, timestamp + emptyQdos}) {
    ZipBuilder z;
    z.Local();
    z.Central(CentralFields().Extra(extra));
    uint32_t end = z.End();
    Rig rig;
    rig.Open(z.Bytes());
    WalkState state;
    WalkToNextComment(rig.file, state, NoResets);
    EXPECT_EQ(state.Signature, EndOfCentralSig);
    EXPECT_TRUE(state.ShownExtra.Empty());
    EXPECT_EQ(rig.file.Position(), end + 22);
  }
}

// The bytes of `archive` with `bytes` written over them at `at`.
std::string Patched(std::string archive, size_t at, const std::string& bytes) {
  return archive.replace(at, bytes.size(), bytes);
}

struct AgreementCase {
  const char* name;
  std::string archive;
  BadReason bad;  ///< None where readers see the walked archive
};

std::vector<AgreementCase> AgreementCases() {
  std::vector<AgreementCase> cases;
  auto twoEntries = [](const std::string& comment = "") {
    ZipBuilder z;
    z.Local();
    z.Local(LocalFields().Name("B.TXT"));
    z.Central();
    z.Central(CentralFields().Name("B.TXT"));
    z.End(EndFields().Comment(comment));
    return z.Bytes();
  };
  const std::string two = twoEntries();
  const size_t end = two.size() - 22;
  const size_t secondLocal = 30 + 5 + 4;
  cases.push_back({"two entries", two, BadReason::None});
  cases.push_back({"an end record alone", std::string("PK\x05\x06", 4) + std::string(18, '\0'),
                   BadReason::None});
  cases.push_back({"transfer padding behind", two + std::string(128, '\x1a'), BadReason::None});
  cases.push_back({"end record totals that differ", Patched(two, end + 10, "\x03\x00"s),
                   BadReason::EndRecordMismatch});
  cases.push_back({"totals on this disk that differ", Patched(two, end + 8, "\x01\x00"s),
                   BadReason::EndRecordMismatch});
  cases.push_back(
      {"a disk number", Patched(two, end + 4, "\x01\x00"s), BadReason::EndRecordMismatch});
  cases.push_back(
      {"the directory's disk", Patched(two, end + 6, "\x01\x00"s), BadReason::EndRecordMismatch});
  cases.push_back({"directory offset off by one", Patched(two, end + 16, Le32(2 * 39 + 1)),
                   BadReason::EndRecordMismatch});
  cases.push_back({"directory size off by one", Patched(two, end + 12, Le32(2 * 51 + 1)),
                   BadReason::EndRecordMismatch});
  cases.push_back({"the second central header points at the first local",
                   Patched(two, 2 * 39 + 51 + 42, Le32(0)), BadReason::PairingBroken});
  cases.push_back({"a central header points at no local header", Patched(two, 2 * 39 + 42, Le32(1)),
                   BadReason::PairingBroken});
  cases.push_back({"local version above the central one", Patched(two, secondLocal + 4, "\x2d"),
                   BadReason::PairingBroken});
  cases.push_back({"local version below the central one", Patched(two, secondLocal + 4, "\x0a"),
                   BadReason::None});
  cases.push_back({"method", Patched(two, secondLocal + 8, "\x08"), BadReason::PairingBroken});
  cases.push_back({"time", Patched(two, secondLocal + 10, "\x01"), BadReason::PairingBroken});
  cases.push_back({"date", Patched(two, secondLocal + 12, "\x01"), BadReason::PairingBroken});
  cases.push_back({"crc", Patched(two, secondLocal + 14, "\x01"), BadReason::PairingBroken});
  cases.push_back(
      {"uncompressed size", Patched(two, secondLocal + 22, "\x05"), BadReason::PairingBroken});
  cases.push_back({"file name", Patched(two, secondLocal + 30, "C"), BadReason::PairingBroken});
  cases.push_back(
      {"bit 11 on a plain ASCII name", Patched(two, secondLocal + 7, "\x08"), BadReason::None});
  cases.push_back(
      {"bit 1 under store", Patched(two, secondLocal + 6, "\x02"), BadReason::PairingBroken});
  cases.push_back({"an end-record signature in the archive comment",
                   twoEntries("see PK\x05\x06 here"), BadReason::EndSignatureAfter});
  cases.push_back({"an end-record signature behind the comment", two + "PK\x05\x06",
                   BadReason::EndSignatureAfter});
  cases.push_back({"archive comment past the end", Patched(two, end + 20, "\x2c\x01"s),
                   BadReason::CommentOutsideFile});
  {
    // Readers pair headers by the offsets in the directory, whatever its order.
    ZipBuilder z;
    const uint32_t a = z.Local();
    const uint32_t b = z.Local(LocalFields().Name("B.TXT"));
    const uint32_t first = z.Central(CentralFields().Name("B.TXT").LocalOffset(b));
    z.Central(CentralFields().LocalOffset(a));
    z.End();
    cases.push_back({"central headers in another order", z.Bytes(), BadReason::None});
    cases.push_back({"in another order, one needing a newer version than its local header",
                     Patched(z.Bytes(), first + 6, "\x2d"), BadReason::None});
    cases.push_back({"in another order, a local header needing a newer version",
                     Patched(z.Bytes(), b + 4, "\x2d"), BadReason::PairingBroken});
  }
  {
    // Over several read windows, one central header needing a newer version than its local
    // header, so that the headers are paired one by one; then one that disagrees as well.
    ZipBuilder z;
    std::vector<uint32_t> locals, centrals;
    auto name = [](int i) { return "F" + std::string(static_cast<size_t>(i % 23), 'N') + ".TXT"; };
    for (int i = 0; i < 3000; ++i) locals.push_back(z.Local(LocalFields().Name(name(i))));
    for (int i = 0; i < 3000; ++i) centrals.push_back(z.Central(CentralFields().Name(name(i))));
    z.End();
    const std::string newer = Patched(z.Bytes(), centrals[1700] + 6, "\x2d");
    cases.push_back(
        {"3,000 entries, one central header needing a newer version", newer, BadReason::None});
    cases.push_back({"3,000 entries, that and a CRC that differs",
                     Patched(newer, locals[2500] + 14, "\x01"), BadReason::PairingBroken});
    cases.push_back({"3,000 entries, that and a local header needing a newer version",
                     Patched(newer, locals[2999] + 4, "\x2d"), BadReason::PairingBroken});
  }
  {
    ZipBuilder z;
    z.Local(LocalFields().Flags(0x0008));
    z.Central();
    z.End();
    cases.push_back({"bit 3 in a local header", z.Bytes(), BadReason::DataDescriptor});
  }
  {
    // The second local header is taken straight from the read window; its central header
    // agrees, bit and all.
    ZipBuilder z;
    z.Local();
    z.Local(LocalFields().Name("B.TXT").Flags(0x0008));
    z.Central();
    const uint32_t described = z.Central(CentralFields().Name("B.TXT"));
    z.End();
    cases.push_back({"bit 3 in a later local header, described alike",
                     Patched(z.Bytes(), described + 8, "\x08"), BadReason::DataDescriptor});
  }
  {
    ZipBuilder z;
    z.Local();
    z.Central();
    z.Local(LocalFields().Name("B.TXT"));
    z.Central(CentralFields().Name("B.TXT"));
    z.End();
    cases.push_back(
        {"a local header among the central headers", z.Bytes(), BadReason::LocalAfterCentral});
  }
  {
    ZipBuilder z;
    z.Local();
    z.Local(LocalFields().Name("B.TXT"));
    z.Central();
    z.End();
    cases.push_back(
        {"a local header no central header describes", z.Bytes(), BadReason::PairingBroken});
  }
  {
    ZipBuilder z;
    z.Local();
    z.Central(CentralFields().Extra("PK\x06\x07" + std::string(16, '\0')));
    z.End();
    cases.push_back(
        {"a ZIP64 locator in front of the end record", z.Bytes(), BadReason::Zip64LocatorInFront});
  }
  {
    // An empty archive's end record hidden in stored data: libzip could read it.
    ZipBuilder hidden;
    hidden.End();
    ZipBuilder z;
    z.Local(LocalFields().Data(hidden.Bytes()));
    z.Central(CentralFields().Name("A.TXT"));
    z.End();
    std::string archive = z.Bytes();
    // The central header's sizes are those of a 4-byte entry; make them the data's, so that
    // the walked archive is whole and only the record in the data speaks against it.
    archive = Patched(archive, 30 + 5 + 22 + 20, Le32(22) + Le32(22));
    cases.push_back(
        {"an end record hidden in stored data", archive, BadReason::OtherReadableEndRecord});
  }
  {
    // A whole archive stored as an entry keeps its own offsets: it is data.
    ZipBuilder inner;
    inner.Local();
    inner.Central(CentralFields().Comment("inner"));
    inner.End();
    ZipBuilder z;
    z.Local(LocalFields().Name("IN.ZIP").Data(inner.Bytes()));
    z.Central(CentralFields().Name("IN.ZIP"));
    z.End();
    std::string archive = z.Bytes();
    size_t size = inner.Bytes().size();
    archive = Patched(archive, 30 + 6 + size + 20,
                      Le32(static_cast<uint32_t>(size)) + Le32(static_cast<uint32_t>(size)));
    cases.push_back({"a nested stored archive", archive, BadReason::None});
  }
  return cases;
}

TEST(WalkerTest, ReadersSeeTheWalkedArchiveOnlyWhenEveryRecordAgrees) {
  for (const AgreementCase& c : AgreementCases()) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open(c.archive);
    WalkState state;
    WalkAll(rig, state, NoResets);
    ASSERT_EQ(state.Signature, EndOfCentralSig) << "the walk itself reaches the end record";
    EXPECT_EQ(WhyReadersSeeAnotherArchive(rig.file, state), c.bad);
    EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
    EXPECT_EQ(rig.host.Data("A.ZIP"), c.archive);
  }
}

// Enough entries for the local headers and the directory to run over several read windows,
// of many lengths, so that records straddle the windows' ends at many places; commented,
// attributed and extended central headers among them. The walk must stop, count, write and
// pair as it does record by record.
TEST(WalkerTest, RecordsOverManyReadWindowsAreWalkedAsOneByOne) {
  // The walk keeps the first local headers it meets (their first 64 KiB) and reads the later
  // ones again to compare them: a name that differs is caught either way.
  struct Case {
    const char* name;
    int differs;  // the entry whose local name differs, or -1
  };
  for (const Case& c : {Case{"every header agrees", -1},
                        Case{"a local name differs where the walk kept the header", 100},
                        Case{"a local name differs where the header is read again", 2222}}) {
    SCOPED_TRACE(c.name);
    const bool mismatch = c.differs >= 0;
    constexpr int Entries = 3000;
    ZipBuilder z;
    std::vector<std::string> names;
    for (int i = 0; i < Entries; ++i) {
      names.push_back("N" + std::to_string(i) + std::string(i % 97, 'x'));
      const std::string local = i == c.differs ? names.back() + "!" : names.back();
      z.Local(LocalFields().Name(local).Extra(std::string(i % 89 == 0 ? 7000 : i % 13, 'e')));
    }
    std::vector<Stop> expected;
    std::string cleaned;
    std::vector<uint32_t> attributes;
    for (int i = 0; i < Entries; ++i) {
      CentralFields central = CentralFields().Name(names[i]);
      if (i % 7 == 0) central.Attributes(0x23);
      if (i % 11 == 0) central.HostSystem(3).Attributes(0x27);  // not MS-DOS: left as it is
      if (i % 50 == 0) central.Comment(std::string(1 + i % 300, 'c'));
      if (i % 111 == 0) central.Extra("XXXX");
      const uint32_t at = z.Central(central);
      if (i % 7 == 0 && i % 11 != 0) attributes.push_back(at + 38);
      if (!central.comment.empty()) {
        expected.push_back(
            {CentralHeaderSig, static_cast<uint16_t>(central.comment.size()),
             static_cast<uint32_t>(i + 1),
             static_cast<uint32_t>(at + 46 + central.name.size() + central.extra.size())});
      }
    }
    const uint32_t end = z.End();
    expected.push_back({EndOfCentralSig, 0, Entries, end + 22});
    ASSERT_GT(end, 4 * ReadWindowSize);

    Rig rig;
    rig.Open(z.Bytes());
    WalkState state;
    EXPECT_EQ(WalkAll(rig, state, AllResets), expected);
    std::string want = z.Bytes();
    for (uint32_t at : attributes) want.replace(at, 4, Le32(0x20));
    EXPECT_EQ(WhyReadersSeeAnotherArchive(rig.file, state),
              mismatch ? BadReason::PairingBroken : BadReason::None);
    rig.file.FlushWrites();
    EXPECT_EQ(rig.host.Data("A.ZIP"), want);
    // Changes the read window holds go back together: a write per window's worth at most.
    EXPECT_GE(rig.host.CountOf(Op::WriteAt), 1u);
    EXPECT_LE(rig.host.CountOf(Op::WriteAt), z.Bytes().size() / (ReadWindowSize / 2) + 2);
  }
}

// The whole walk as the driver runs it, forward or from the end: why the report's archive
// is bad, None where it is not.
BadReason BadUnder(const std::string& bytes, bool fromEnd, std::string* after = nullptr) {
  Rig rig;
  rig.Open(bytes);
  SwitchSet switches;
  switches.ReadFromEnd = fromEnd;
  ArchiveWalk walk = Walked(rig.file, rig.log, switches);
  rig.file.FlushWrites();  // as the close would
  if (after != nullptr) *after = rig.host.Data("A.ZIP");
  return walk.State.Bad;
}

std::string UnicodePath(const std::string& text) {
  ZipBuilder z;
  z.Put16(0x7075);
  z.Put16(static_cast<uint16_t>(5 + text.size()));
  return z.Bytes() + "\x01" + "CRC!" + text;
}

TEST(WalkerTest, NamesHoldingEscMakeTheArchiveBadInBothWalks) {
  struct Case {
    const char* name;
    std::string local, central, extra;
    BadReason forward, fromEnd;  ///< why each walk makes it bad
  };
  const std::vector<Case> cases = {
      {"plain names", "README.TXT", "README.TXT", "", BadReason::None, BadReason::None},
      {"other controls and 8-bit bytes", "A\x01\x7f\x9b\xff", "A\x01\x7f\x9b\xff", "",
       BadReason::None, BadReason::None},
      {"a whole reassignment as the name", "\x1b[0;68;\"del *.*\";13p", "\x1b[0;68;\"del *.*\";13p",
       "", BadReason::NameHoldsEsc, BadReason::NameHoldsEsc},
      {"a folder holding ESC [2J", "DIR\x1b[2J/A.TXT", "DIR\x1b[2J/A.TXT", "",
       BadReason::NameHoldsEsc, BadReason::NameHoldsEsc},
      {"a lone ESC at the end", "A.TXT\x1b", "A.TXT\x1b", "", BadReason::NameHoldsEsc,
       BadReason::NameHoldsEsc},
      // The walk from the end compares the names before it looks at the local one.
      {"only the local name", "\x1b[2JA.TXT", "XXXXA.TXT", "", BadReason::NameHoldsEsc,
       BadReason::PairingBroken},
      // A central name that is not its local header's is looked at on its own.
      {"only the central name", "XXXXA.TXT", "\x1b[2JA.TXT", "", BadReason::NameHoldsEsc,
       BadReason::PairingBroken},
      {"a Unicode Path text", "A.TXT", "A.TXT", UnicodePath("\x1b[0;68;\"x\";13p"),
       BadReason::NameHoldsEsc, BadReason::NameHoldsEsc},
      {"a plain Unicode Path text", "A.TXT", "A.TXT", UnicodePath("a.txt"), BadReason::None,
       BadReason::None},
  };
  // The entry alone, and behind a plain one: the walk takes the headers that follow others
  // in the window in loops of their own.
  for (const Case& c : cases) {
    for (bool fromEnd : {false, true}) {
      for (bool behindAnother : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (fromEnd ? " from the end" : " forward") +
                     (behindAnother ? ", behind another entry" : ""));
        ZipBuilder z;
        if (behindAnother) z.Local(LocalFields().Name("FIRST.TXT"));
        z.Local(LocalFields().Name(c.local));
        if (behindAnother) z.Central(CentralFields().Name("FIRST.TXT"));
        z.Central(CentralFields().Name(c.central).Extra(c.extra));
        z.End();
        EXPECT_EQ(BadUnder(z.Bytes(), fromEnd), fromEnd ? c.fromEnd : c.forward);
      }
    }
  }
}

TEST(WalkerTest, CommentsAreCleanedBeforeANameMakesTheArchiveBad) {
  for (bool fromEnd : {false, true}) {
    SCOPED_TRACE(fromEnd ? "from the end" : "forward");
    ZipBuilder z;
    z.Local(LocalFields().Name("\x1b[5mX"));
    z.Central(CentralFields().Name("\x1b[5mX").Comment("a\x1b[0;68;\"dir\";13p"));
    z.End(EndFields().Comment("\x1b[2Jz"));
    std::string after;
    EXPECT_EQ(BadUnder(z.Bytes(), fromEnd, &after), BadReason::NameHoldsEsc);
    EXPECT_EQ(after.find("\x1b[0;"), std::string::npos);
    EXPECT_EQ(after.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(after.find("\x1b[5mX"), std::string::npos) << "names are never changed";
  }
}

// The digest the walk once paired headers by, step for step: each step is one to one in the
// state, so the last word of a name can be solved for to give any other name its digest.
uint64_t OldStep(uint64_t state, uint64_t word) {
  state = (state ^ word) * 0x9E3779B97F4A7C15u;
  return state ^ (state >> 29);
}
uint64_t OldDigest(const std::string& name) {
  uint64_t state = 0xCBF29CE484222325u;
  for (size_t at = 0; at < name.size(); at += 8) {
    uint64_t w = 0;
    std::memcpy(&w, name.data() + at, std::min<size_t>(8, name.size() - at));
    state = OldStep(state, w);
  }
  return state;
}
uint64_t UndoShift29(uint64_t y) {
  uint64_t x = y;
  for (int i = 0; i < 3; ++i) x = y ^ (x >> 29);
  return x;
}
uint64_t InverseOdd(uint64_t a) {
  uint64_t x = a;  // Newton's iteration doubles the correct low bits each time
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

TEST(WalkerTest, ANameMadeToShareTheOldDigestIsCaught) {
  const std::string central = "README.TXT.DOC!!";  // 16 bytes
  const std::string head = "EVIL.EXE";
  uint64_t state = OldStep(0xCBF29CE484222325u, [&] {
    uint64_t w;
    std::memcpy(&w, head.data(), 8);
    return w;
  }());
  const uint64_t target = OldDigest(central);
  const uint64_t last = state ^ (UndoShift29(target) * InverseOdd(0x9E3779B97F4A7C15u));
  std::string local = head + std::string(8, '\0');
  std::memcpy(local.data() + 8, &last, 8);
  ASSERT_EQ(OldDigest(local), OldDigest(central)) << "the collision is built right";
  ASSERT_NE(local, central);
  for (bool fromEnd : {false, true}) {
    SCOPED_TRACE(fromEnd ? "from the end" : "forward");
    ZipBuilder z;
    z.Local(LocalFields().Name(local));
    z.Central(CentralFields().Name(central));
    z.End();
    EXPECT_EQ(BadUnder(z.Bytes(), fromEnd), BadReason::PairingBroken);
  }
}

}  // namespace
}  // namespace pelmorix::testing
