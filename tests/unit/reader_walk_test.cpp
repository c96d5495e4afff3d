// The reader walk: how it finds the end record, the ZIP64 records, the prefix and the
// central directory, what it compares and refuses, and where it stops.
#include "zip/reader_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/run.h"
#include "rig.h"
#include "zip_builder.h"

namespace pelmorix::testing {
namespace {

using namespace std::string_literals;

/// One entry as the assembler below writes it.
struct Member {
  std::string name = "A.TXT";
  std::string data = "data";
  std::string comment;
  std::string centralExtra;
  std::string localExtra;
  uint16_t flags = 0;
  uint8_t host = 0;
  uint32_t attributes = 0x20;
  /// Sizes after the data (bit 3): the local header holds 0 for the CRC and both sizes.
  bool descriptor = false;
  /// Bytes behind the data; by default a signed data descriptor where `descriptor` is set.
  std::optional<std::string> afterData;

  Member& Name(std::string v) {
    name = std::move(v);
    return *this;
  }
  Member& Data(std::string v) {
    data = std::move(v);
    return *this;
  }
  Member& Comment(std::string v) {
    comment = std::move(v);
    return *this;
  }
  Member& CentralExtra(std::string v) {
    centralExtra = std::move(v);
    return *this;
  }
  Member& Flags(uint16_t v) {
    flags = v;
    return *this;
  }
  Member& Host(uint8_t v) {
    host = v;
    return *this;
  }
  Member& Attributes(uint32_t v) {
    attributes = v;
    return *this;
  }
  Member& Descriptor() {
    descriptor = true;
    return *this;
  }
  Member& AfterData(std::string v) {
    afterData = std::move(v);
    return *this;
  }
};

/// How the records around the entries are laid out.
struct Layout {
  std::string prefix;               ///< bytes in front of the first local header
  bool offsetsCountPrefix = false;  ///< offsets from the file's start, as `zip -A` leaves them
  bool zip64 = false;               ///< a ZIP64 end record and locator, 32-bit fields escaped
  std::string comment;              ///< the zipfile comment
  std::string trailer;              ///< bytes behind the comment

  Layout& Prefix(std::string v) {
    prefix = std::move(v);
    return *this;
  }
  Layout& OffsetsCountPrefix() {
    offsetsCountPrefix = true;
    return *this;
  }
  Layout& Zip64(bool v = true) {
    zip64 = v;
    return *this;
  }
  Layout& Comment(std::string v) {
    comment = std::move(v);
    return *this;
  }
  Layout& Trailer(std::string v) {
    trailer = std::move(v);
    return *this;
  }
};

/// Positions of every record the assembler wrote.
struct Assembled {
  std::string bytes;
  std::vector<uint32_t> locals, centrals;
  uint32_t directory = 0, zip64End = 0, locator = 0, end = 0;

  void Put16At(uint32_t at, uint16_t v) {
    bytes[at] = static_cast<char>(v);
    bytes[at + 1] = static_cast<char>(v >> 8);
  }
  void Put32At(uint32_t at, uint32_t v) {
    Put16At(at, static_cast<uint16_t>(v));
    Put16At(at + 2, static_cast<uint16_t>(v >> 16));
  }
  void Put64At(uint32_t at, uint64_t v) {
    Put32At(at, static_cast<uint32_t>(v));
    Put32At(at + 4, static_cast<uint32_t>(v >> 32));
  }
};

constexpr uint32_t Crc = 0x12345678;

void Put64(ZipBuilder& z, uint64_t v) {
  z.Put32(static_cast<uint32_t>(v));
  z.Put32(static_cast<uint32_t>(v >> 32));
}

/// A whole archive in the records readers expect, written with ZipBuilder's primitives.
Assembled Assemble(const std::vector<Member>& members, const Layout& layout = {}) {
  ZipBuilder z;
  Assembled a;
  z.Raw(layout.prefix);
  const uint32_t base = layout.offsetsCountPrefix ? 0 : static_cast<uint32_t>(layout.prefix.size());
  for (const Member& m : members) {
    a.locals.push_back(z.Size());
    z.Put32(0x04034B50);
    z.Put16(20);
    z.Put16(m.flags | (m.descriptor ? 0x0008 : 0));
    z.Put16(0);  // stored
    z.Put16(0x6000);
    z.Put16(0x5A21);
    uint32_t size = static_cast<uint32_t>(m.data.size());
    z.Put32(m.descriptor ? 0 : Crc);
    z.Put32(m.descriptor ? 0 : size);
    z.Put32(m.descriptor ? 0 : size);
    z.Put16(static_cast<uint16_t>(m.name.size()));
    z.Put16(static_cast<uint16_t>(m.localExtra.size()));
    z.Raw(m.name);
    z.Raw(m.localExtra);
    z.Raw(m.data);
    z.Raw(m.afterData.value_or(m.descriptor ? "PK\x07\x08" + Le32(Crc) + Le32(size) + Le32(size)
                                            : ""));
  }
  a.directory = z.Size();
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    a.centrals.push_back(z.Size());
    z.Put32(0x02014B50);
    z.Raw(std::string(1, '\x14') + static_cast<char>(m.host));
    z.Put16(20);
    z.Put16(m.flags | (m.descriptor ? 0x0008 : 0));
    z.Put16(0);
    z.Put16(0x6000);
    z.Put16(0x5A21);
    z.Put32(Crc);
    z.Put32(static_cast<uint32_t>(m.data.size()));
    z.Put32(static_cast<uint32_t>(m.data.size()));
    z.Put16(static_cast<uint16_t>(m.name.size()));
    z.Put16(static_cast<uint16_t>(m.centralExtra.size()));
    z.Put16(static_cast<uint16_t>(m.comment.size()));
    z.Put16(0);
    z.Put16(0);
    z.Put32(m.attributes);
    z.Put32(a.locals[i] - base);
    z.Raw(m.name);
    z.Raw(m.centralExtra);
    z.Raw(m.comment);
  }
  const uint32_t directorySize = z.Size() - a.directory;
  const uint16_t count = static_cast<uint16_t>(members.size());
  if (layout.zip64) {
    a.zip64End = z.Size();
    z.Put32(0x06064B50);
    Put64(z, 44);
    z.Put16(45);
    z.Put16(45);
    z.Put32(0);
    z.Put32(0);
    Put64(z, members.size());
    Put64(z, members.size());
    Put64(z, directorySize);
    Put64(z, a.directory - base);
    a.locator = z.Size();
    z.Put32(0x07064B50);
    z.Put32(0);
    Put64(z, a.zip64End - base);
    z.Put32(1);
  }
  a.end = z.Size();
  z.Put32(0x06054B50);
  z.Put16(0);
  z.Put16(0);
  z.Put16(layout.zip64 ? 0xFFFF : count);
  z.Put16(layout.zip64 ? 0xFFFF : count);
  z.Put32(layout.zip64 ? 0xFFFFFFFF : directorySize);
  z.Put32(layout.zip64 ? 0xFFFFFFFF : a.directory - base);
  z.Put16(static_cast<uint16_t>(layout.comment.size()));
  z.Raw(layout.comment);
  z.Raw(layout.trailer);
  a.bytes = z.Bytes();
  return a;
}

const std::vector<Member> Two = {Member{}, Member().Name("B.TXT").Data("more data")};

/// The ZIP64 extra subfield with the given 64-bit values.
std::string Zip64Extra(const std::vector<uint64_t>& values) {
  ZipBuilder z;
  z.Put16(0x0001);
  z.Put16(static_cast<uint16_t>(8 * values.size()));
  for (uint64_t v : values) Put64(z, v);
  return z.Bytes();
}

bool FindsDirectory(const std::string& bytes, ArchiveDirectory& d) {
  Rig rig;
  rig.Open(bytes);
  ArchiveTail tail;
  bool found = FindDirectory(rig.file, d, tail) == BadReason::None;
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
  return found;
}

/// The whole walk from the end, as the driver runs it under /M: why it ends bad, None where
/// it does not. These fixtures hold no sequence and no attribute to clear, so nothing may be
/// written.
BadReason WhyUnreadable(const std::string& bytes) {
  Rig rig;
  rig.Open(bytes);
  SwitchSet switches;
  switches.ReadFromEnd = true;
  ArchiveWalk walk = Walked(rig.file, rig.log, switches);
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
  return walk.State.Bad;
}

bool Readable(const std::string& bytes) { return WhyUnreadable(bytes) == BadReason::None; }

/// The walk from the end over `bytes`, cleaning and all: the bytes afterwards, or nothing
/// when it ends bad.
std::optional<std::string> Cleaned(const std::string& bytes) {
  Rig rig;
  rig.Open(bytes);
  SwitchSet switches;
  switches.ReadFromEnd = true;
  ArchiveWalk walk = Walked(rig.file, rig.log, switches);
  if (walk.State.Bad != BadReason::None) return std::nullopt;
  rig.file.FlushWrites();  // as the close would
  return rig.host.Data("A.ZIP");
}

TEST(FindArchiveSizeTest, TakesTheSizeTheArchiveHadWhenOpened) {
  for (uint32_t size : {0u, 1u, 21u, 65535u, 65536u, 65537u, 1048577u}) {
    SCOPED_TRACE(size);
    Rig rig;
    rig.Open(std::string(size, 'z'));
    // Bytes appended after the open are not the archive that was opened.
    rig.host.files["A.ZIP"].data += "appended";
    uint64_t found = 0;
    ASSERT_TRUE(FindArchiveSize(rig.file, found));
    EXPECT_EQ(found, size);
    EXPECT_EQ(rig.host.CountOf(Op::ReadAt), 0u);
  }
}

TEST(FindDirectoryTest, FindsTheDirectoryTheEndRecordDescribes) {
  struct Case {
    const char* name;
    Assembled archive;
    uint64_t prefix;
    bool zip64;
  };
  const std::string program = "MZ\x90\x00"s + std::string(300, '\x01');
  const Case cases[] = {
      {"plain", Assemble(Two), 0, false},
      {"no entries", Assemble({}), 0, false},
      {"a comment and bytes behind it", Assemble(Two, Layout().Comment("hi").Trailer("\x1a\x1a")),
       0, false},
      {"a program in front", Assemble(Two, Layout().Prefix(program)), program.size(), false},
      {"a program in front, offsets adjusted",
       Assemble(Two, Layout().Prefix(program).OffsetsCountPrefix()), 0, false},
      {"ZIP64 records", Assemble(Two, Layout().Zip64()), 0, true},
      {"ZIP64 records behind a program", Assemble(Two, Layout().Prefix(program).Zip64()),
       program.size(), true},
      {"an end record stored in front is data",
       Assemble({Member().Name("IN.ZIP").Data(Assemble(Two).bytes)}), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveDirectory d;
    ASSERT_TRUE(FindsDirectory(c.archive.bytes, d));
    EXPECT_EQ(d.FileSize, c.archive.bytes.size());
    EXPECT_EQ(d.EndRecord, c.archive.end);
    EXPECT_EQ(d.Start, c.archive.directory);
    EXPECT_EQ(d.End, c.zip64 ? c.archive.zip64End : c.archive.end);
    EXPECT_EQ(d.Prefix, c.prefix);
    EXPECT_EQ(d.Zip64, c.zip64);
    EXPECT_EQ(d.Entries, c.archive.centrals.size());
    EXPECT_TRUE(Readable(c.archive.bytes));
  }
}

// Each case breaks one thing in an archive that is readable as assembled.
struct BrokenCase {
  const char* name;
  Layout layout;
  std::function<void(Assembled&)> breakIt;
  BadReason bad;  ///< the rule that refuses it
};

/// Each case's archive reads from the end before its change and is bad after it.
void ExpectEachMakesItBad(std::span<const BrokenCase> cases) {
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Assembled a = Assemble(Two, c.layout);
    ASSERT_TRUE(Readable(a.bytes));
    c.breakIt(a);
    EXPECT_EQ(WhyUnreadable(a.bytes), c.bad);
  }
}

TEST(FindDirectoryTest, RefusesWhatDisagrees) {
  const std::string program = "MZ"s + std::string(200, '\x02');
  const BrokenCase cases[] = {
      {"no end record", {}, [](Assembled& a) { a.bytes.resize(a.end); }, BadReason::NoEndRecord},
      {"an end record cut short",
       {},
       [](Assembled& a) { a.bytes.resize(a.end + 21); },
       BadReason::CutShort},
      {"more than the search span appended behind the end record",
       {},
       [](Assembled& a) { a.bytes += std::string(EndRecordSearchSpan, '\0'); },
       BadReason::NoEndRecord},
      {"a second end record behind the first",
       {},
       [](Assembled& a) { a.bytes += Assemble({}).bytes; },
       BadReason::OtherReadableEndRecord},
      {"an end record in the comment", Layout().Comment(std::string(22, 'c')),
       [](Assembled& a) { a.bytes.replace(a.end + 22, 22, Assemble({}).bytes); },
       BadReason::OtherReadableEndRecord},
      {"this disk", {}, [](Assembled& a) { a.Put16At(a.end + 4, 1); }, BadReason::OtherDisk},
      {"disk of the directory",
       {},
       [](Assembled& a) { a.Put16At(a.end + 6, 1); },
       BadReason::OtherDisk},
      {"entries on this disk differ",
       {},
       [](Assembled& a) { a.Put16At(a.end + 8, 1); },
       BadReason::EndRecordMismatch},
      {"entry count differs",
       {},
       [](Assembled& a) {
         a.Put16At(a.end + 8, 3);
         a.Put16At(a.end + 10, 3);
       },
       BadReason::EndRecordMismatch},
      {"offset past the directory: a negative prefix",
       {},
       [](Assembled& a) { a.Put32At(a.end + 16, a.directory + 1); },
       BadReason::DirectoryOutsideFile},
      {"size larger than all in front",
       {},
       [](Assembled& a) { a.Put32At(a.end + 12, a.end + 1); },
       BadReason::DirectoryOutsideFile},
      {"size one byte larger: the prefix would be negative",
       {},
       [](Assembled& a) { a.Put32At(a.end + 12, a.end - a.directory + 1); },
       BadReason::DirectoryOutsideFile},
      {"size one byte smaller: the directory would start inside its first header",
       {},
       [](Assembled& a) { a.Put32At(a.end + 12, a.end - a.directory - 1); },
       BadReason::ReadableWithoutPrefix},
      {"locator pointing elsewhere", Layout().Zip64(),
       [](Assembled& a) { a.Put64At(a.locator + 8, a.zip64End - 4); },
       BadReason::Zip64RecordsBroken},
      {"locator pointing past the file", Layout().Zip64(),
       [](Assembled& a) { a.Put64At(a.locator + 8, uint64_t{1} << 63); },
       BadReason::Zip64RecordsBroken},
      {"locator on disk 1", Layout().Zip64(), [](Assembled& a) { a.Put32At(a.locator + 4, 1); },
       BadReason::Zip64RecordsBroken},
      {"locator counting 2 disks", Layout().Zip64(),
       [](Assembled& a) { a.Put32At(a.locator + 16, 2); }, BadReason::Zip64RecordsBroken},
      {"ZIP64 end record with extensible data", Layout().Zip64(),
       [](Assembled& a) { a.Put64At(a.zip64End + 4, 45); }, BadReason::Zip64RecordsBroken},
      {"ZIP64 end record signature missing", Layout().Zip64(),
       [](Assembled& a) { a.Put32At(a.zip64End, 0x06054B50 ^ 0x100); },
       BadReason::Zip64RecordsBroken},
      {"ZIP64 end record on disk 1", Layout().Zip64(),
       [](Assembled& a) { a.Put32At(a.zip64End + 16, 1); }, BadReason::Zip64RecordsBroken},
      {"ZIP64 count differs from the end record's", Layout().Zip64(),
       [](Assembled& a) {
         a.Put16At(a.end + 8, 1);
         a.Put16At(a.end + 10, 1);
       },
       BadReason::Zip64RecordsBroken},
      {"ZIP64 offset differs from the end record's", Layout().Zip64(),
       [](Assembled& a) { a.Put32At(a.end + 16, a.directory + 8); }, BadReason::Zip64RecordsBroken},
      {"ZIP64 size differs from the end record's", Layout().Zip64(),
       [](Assembled& a) { a.Put32At(a.end + 12, 8); }, BadReason::Zip64RecordsBroken},
      {"ZIP64 offset near 2^64", Layout().Zip64(),
       [](Assembled& a) { a.Put64At(a.zip64End + 48, ~uint64_t{0} - 3); },
       BadReason::DirectoryOutsideFile},
      {"ZIP64 size near 2^64", Layout().Zip64(),
       [](Assembled& a) { a.Put64At(a.zip64End + 40, ~uint64_t{0}); },
       BadReason::DirectoryOutsideFile},
      {"ZIP64 offset near 2^32", Layout().Zip64(),
       [](Assembled& a) { a.Put64At(a.zip64End + 48, 0xFFFFFFF0); },
       BadReason::DirectoryOutsideFile},
      {"ZIP64 entries near 2^64", Layout().Zip64(),
       [](Assembled& a) {
         a.Put64At(a.zip64End + 24, ~uint64_t{0});
         a.Put64At(a.zip64End + 32, ~uint64_t{0});
       },
       BadReason::EndRecordMismatch},
      // A reader that adds no prefix would find these directories in the program.
      {"a central header where the offset points literally", Layout().Prefix(program),
       [](Assembled& a) { a.Put32At(a.directory - 202, 0x02014B50); },
       BadReason::ReadableWithoutPrefix},
      {"a ZIP64 end record where the locator points literally", Layout().Prefix(program).Zip64(),
       [](Assembled& a) { a.Put32At(a.zip64End - 202, 0x06064B50); },
       BadReason::ReadableWithoutPrefix},
  };
  ExpectEachMakesItBad(cases);
}

TEST(FindDirectoryTest, TheEndRecordReadersFindOnceItsCommentIsClean) {
  // An end-record signature in the comment that the cleaning breaks up: ESC [ P K is one
  // sequence (K ends it), and what readers then find is the record in front.
  const std::string fake = "\x1b[" + Assemble({}).bytes + "tail";
  Assembled a = Assemble(Two, Layout().Comment(fake));
  ArchiveDirectory d;
  ASSERT_TRUE(FindsDirectory(a.bytes, d));
  EXPECT_EQ(d.EndRecord, a.end);
  std::optional<std::string> cleaned = Cleaned(a.bytes);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->find("PK\x05\x06"), a.end);
  EXPECT_EQ(cleaned->rfind("PK\x05\x06"), a.end);

  // One the cleaning leaves in place is the record readers find: it describes nothing that
  // the archive holds, and the real one in front of it, which libzip would also read, makes
  // the archive bad before anything is cleaned.
  const std::string kept = "\x1b[m" + Assemble({}).bytes;
  Assembled b = Assemble(Two, Layout().Comment(kept));
  EXPECT_FALSE(FindsDirectory(b.bytes, d));
  EXPECT_FALSE(Cleaned(b.bytes).has_value());
}

TEST(FindDirectoryTest, LookalikesInAFileCommentArePassedOver) {
  // The last file comment holds a record whose comment would run over the real record to
  // the file's end or beyond: scrubbed as one comment, that would break up every later
  // signature as well. The real record, whose own comment's cleaning breaks up the last
  // signature, is the one readers find once the comments are clean, and the one the
  // forward walk meets. An empty archive whose comment ends with the file is one libzip
  // could read, so both walks call the archive bad once the comments are clean.
  struct Case {
    const char* name;
    uint8_t disk;
    bool toTheEnd;  ///< its comment ends with the file, else it runs 0xFFFF bytes
    bool good;
  };
  const Case cases[] = {
      {"a record on disk 1", 1, false, true},
      {"an empty archive whose comment runs past the file's end", 0, false, true},
      {"an empty archive whose comment ends with the file", 0, true, false},
  };
  const std::string fake = "\x1b[" + Assemble({}).bytes + "tail";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lookalike = Assemble({}).bytes;
    lookalike[4] = static_cast<char>(c.disk);
    Assembled a = Assemble({Member(), Member().Name("B").Comment(lookalike + "\x1b[")},
                           Layout().Comment(fake));
    const uint32_t at = a.centrals[1] + 46 + 1;
    ASSERT_EQ(a.bytes.substr(at, 4), "PK\x05\x06");
    a.Put16At(at + 20, c.toTheEnd ? static_cast<uint16_t>(a.bytes.size() - (at + 22)) : 0xFFFF);
    ArchiveDirectory d;
    ASSERT_TRUE(FindsDirectory(a.bytes, d));
    EXPECT_EQ(d.EndRecord, a.end);
    std::optional<std::string> cleaned = Cleaned(a.bytes);
    EXPECT_EQ(cleaned.has_value(), c.good);
    Rig forward;
    forward.Open(a.bytes);
    ArchiveWalk walk = Walked(forward.file, forward.log, SwitchSet());
    forward.file.FlushWrites();  // as the close would
    EXPECT_EQ(walk.State.Bad == BadReason::None, c.good);
    if (cleaned) {
      EXPECT_EQ(forward.host.Data("A.ZIP"), *cleaned);
    }
  }
}

TEST(FindDirectoryTest, ALocatorSignatureInTheLastFileComment) {
  // The last file comment ends at the end record, so a ZIP64 locator signature 20 bytes
  // from its end stands where readers look for a locator, and leads nowhere. Where the
  // cleaning moves it away, the archive is read as the forward walk reads it; where it
  // stays, the archive is bad once cleaned, as the forward walk finds.
  struct Case {
    const char* name;
    std::string comment;
    bool good;
  };
  const std::string signature = "PK\x06\x07";
  const Case cases[] = {
      {"broken up by a sequence it ends", "\x1b[" + signature + std::string(16, 'q'), true},
      {"moved by a sequence in front", "\x1b[m" + signature + std::string(16, 'q'), true},
      {"left in place", "xy" + signature + std::string(16, 'q'), false},
      {"left in place, a sequence behind it", "xy" + signature + "\x1b[mqqqqqqqqqqqqq", false},
      {"formed by the cleaning", "PK\x1b[m\x06\x07" + std::string(13, 'q'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembled a = Assemble({Member(), Member().Name("B").Comment(c.comment)});
    std::optional<std::string> cleaned = Cleaned(a.bytes);
    EXPECT_EQ(cleaned.has_value(), c.good);
    if (!cleaned) continue;
    EXPECT_NE(cleaned->substr(a.end - 20, 4), signature);
    Rig forward;
    forward.Open(a.bytes);
    ArchiveWalk walk = Walked(forward.file, forward.log, SwitchSet());
    forward.file.FlushWrites();  // as the close would
    EXPECT_EQ(walk.State.Bad, BadReason::None);
    EXPECT_EQ(forward.host.Data("A.ZIP"), *cleaned);
  }
}

TEST(CheckEntriesTest, LocalHeadersAsTodaysWritersLeaveThem) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    Layout layout;
  };
  const Case cases[] = {
      {"sizes after the data", {Member().Descriptor(), Member().Name("B").Descriptor()}, {}},
      {"sizes after the data, behind a program",
       {Member().Descriptor(), Member().Name("B")},
       Layout().Prefix("#!/bin/sh\n")},
      {"an empty entry", {Member().Data("")}, {}},
      {"names of any bytes but ESC", {Member().Name("\x01[0;68p\x7f\x9b\xff"s)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Readable(Assemble(c.members, c.layout).bytes));
  }
}

TEST(CheckEntriesTest, RefusesHeadersThatDisagree) {
  // Field offsets in a local header (L) and a central header (C).
  const BrokenCase cases[] = {
      {"local signature",
       {},
       [](Assembled& a) { a.Put32At(a.locals[1], 0x04034B51); },
       BadReason::NoSignature},
      {"central signature",
       {},
       [](Assembled& a) { a.Put32At(a.centrals[1], 0x02014B51); },
       BadReason::NoSignature},
      {"local needs a newer version",
       {},
       [](Assembled& a) { a.Put16At(a.locals[0] + 4, 45); },
       BadReason::PairingBroken},
      {"flags",
       {},
       [](Assembled& a) { a.Put16At(a.locals[0] + 6, 0x0001); },
       BadReason::PairingBroken},
      {"bit 3 in the central header only",
       {},
       [](Assembled& a) { a.Put16At(a.centrals[0] + 8, 0x0008); },
       BadReason::PairingBroken},
      {"method", {}, [](Assembled& a) { a.Put16At(a.locals[0] + 8, 8); }, BadReason::PairingBroken},
      {"time",
       {},
       [](Assembled& a) { a.Put16At(a.locals[0] + 10, 0x6001); },
       BadReason::PairingBroken},
      {"date",
       {},
       [](Assembled& a) { a.Put16At(a.locals[0] + 12, 0x5A22); },
       BadReason::PairingBroken},
      {"CRC", {}, [](Assembled& a) { a.Put32At(a.locals[0] + 14, 0); }, BadReason::PairingBroken},
      {"compressed size",
       {},
       [](Assembled& a) { a.Put32At(a.locals[0] + 18, 0); },
       BadReason::PairingBroken},
      {"uncompressed size",
       {},
       [](Assembled& a) { a.Put32At(a.locals[0] + 22, 3); },
       BadReason::PairingBroken},
      {"name", {}, [](Assembled& a) { a.bytes[a.locals[1] + 30] = 'X'; }, BadReason::PairingBroken},
      {"name length",
       {},
       [](Assembled& a) { a.Put16At(a.locals[1] + 26, 4); },
       BadReason::PairingBroken},
      {"an offset that meets no local header",
       {},
       [](Assembled& a) { a.Put32At(a.centrals[1] + 42, a.locals[1] - 2); },
       BadReason::NoSignature},
      {"data running into the next local header",
       {},
       [](Assembled& a) {
         a.Put32At(a.locals[0] + 18, 40);
         a.Put32At(a.centrals[0] + 20, 40);
       },
       BadReason::EntriesOverlap},
      {"data running into the directory",
       {},
       [](Assembled& a) {
         a.Put32At(a.locals[1] + 18, 30);
         a.Put32At(a.centrals[1] + 20, 30);
       },
       BadReason::EntryReachesDirectory},
      {"an offset at the directory",
       {},
       [](Assembled& a) { a.Put32At(a.centrals[1] + 42, a.directory); },
       BadReason::EntryReachesDirectory},
      {"an offset near 2^32",
       {},
       [](Assembled& a) { a.Put32At(a.centrals[1] + 42, 0xFFFFFFF0); },
       BadReason::EntryReachesDirectory},
      {"a central name running past the directory",
       {},
       [](Assembled& a) { a.Put16At(a.centrals[1] + 28, 200); },
       BadReason::HeaderOutsideDirectory},
      {"a file comment running into the end record",
       {},
       [](Assembled& a) { a.Put16At(a.centrals[1] + 32, 1); },
       BadReason::HeaderOutsideDirectory},
  };
  ExpectEachMakesItBad(cases);
}

TEST(CheckEntriesTest, DataDescriptorRules) {
  struct Case {
    const char* name;
    std::function<void(Assembled&)> change;
    BadReason bad;  ///< None where it reads
  };
  const Case cases[] = {
      {"local CRC and sizes 0", [](Assembled&) {}, BadReason::None},
      {"local sizes given as well",
       [](Assembled& a) {
         a.Put32At(a.locals[0] + 14, Crc);
         a.Put32At(a.locals[0] + 18, 4);
         a.Put32At(a.locals[0] + 22, 4);
       },
       BadReason::None},
      {"local CRC that differs", [](Assembled& a) { a.Put32At(a.locals[0] + 14, 1); },
       BadReason::PairingBroken},
      {"local size that differs", [](Assembled& a) { a.Put32At(a.locals[0] + 18, 5); },
       BadReason::PairingBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembled a = Assemble({Member().Descriptor(), Member().Name("B")});
    c.change(a);
    EXPECT_EQ(WhyUnreadable(a.bytes), c.bad);
  }
}

TEST(CheckEntriesTest, EntriesMustNotOverlap) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    BadReason bad;  ///< None where it reads
  };
  const std::string descriptor = Le32(Crc) + Le32(4) + Le32(4);
  const Case cases[] = {
      // A data descriptor takes at least its CRC and two sizes, 12 bytes, behind the data.
      {"a descriptor of 12 bytes without its signature",
       {Member().Descriptor().AfterData(descriptor), Member().Name("B")},
       BadReason::None},
      {"the next local header inside the descriptor",
       {Member().Descriptor().AfterData(descriptor.substr(0, 11)), Member().Name("B")},
       BadReason::EntriesOverlap},
      {"bit 3 and no room for a descriptor",
       {Member().Flags(0x0008), Member().Name("B")},
       BadReason::EntriesOverlap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WhyUnreadable(Assemble(c.members).bytes), c.bad);
  }

  {
    SCOPED_TRACE("two central headers describing one local header");
    Assembled a = Assemble({Member{}, Member{}});
    ASSERT_TRUE(Readable(a.bytes));
    a.Put32At(a.centrals[1] + 42, a.locals[0]);
    EXPECT_EQ(WhyUnreadable(a.bytes), BadReason::EntriesOverlap);
  }
  {
    SCOPED_TRACE("a local header hidden in the data of the entry before it");
    Assembled plain = Assemble(Two);
    std::string hidden = plain.bytes.substr(plain.locals[1], plain.directory - plain.locals[1]);
    Assembled a = Assemble({Member().Data(hidden), Two[1]});
    ASSERT_TRUE(Readable(a.bytes));
    a.Put32At(a.centrals[1] + 42, a.locals[0] + 30 + 5);
    EXPECT_EQ(WhyUnreadable(a.bytes), BadReason::EntriesOverlap);
  }
}

/// `a` with its central headers rearranged into the order `order` (indexes into
/// a.centrals), the directory's size and place unchanged; a.centrals follows them.
void ReorderDirectory(Assembled& a, const std::vector<size_t>& order) {
  std::vector<std::string> headers;
  for (size_t i = 0; i < a.centrals.size(); ++i) {
    const uint32_t end =
        i + 1 < a.centrals.size() ? a.centrals[i + 1] : (a.zip64End != 0 ? a.zip64End : a.end);
    headers.push_back(a.bytes.substr(a.centrals[i], end - a.centrals[i]));
  }
  std::string directory;
  std::vector<uint32_t> centrals;
  for (size_t i : order) {
    centrals.push_back(a.directory + static_cast<uint32_t>(directory.size()));
    directory += headers[i];
  }
  a.bytes.replace(a.directory, directory.size(), directory);
  a.centrals = centrals;
}

TEST(CheckEntriesTest, CentralHeadersInAnyOrderOfTheirLocalHeaders) {
  // Entry 0's data runs 10 bytes into entry 1's local header, where a case makes it so.
  auto overlapFirstTwo = [](Assembled& a) {
    const uint32_t size = a.locals[1] - a.locals[0] - 30 - 5 + 10;
    for (uint32_t at :
         {a.locals[0] + 18, a.locals[0] + 22, a.centrals[0] + 20, a.centrals[0] + 24}) {
      a.Put32At(at, size);
    }
  };
  struct Case {
    const char* name;
    std::vector<size_t> order;  ///< the central headers' order, by their local headers'
    bool overlap;               ///< entry 0 runs into entry 1
    BadReason bad;              ///< None where it reads
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3}, false, BadReason::None},
      {"reversed", {3, 2, 1, 0}, false, BadReason::None},
      {"one out of order at the end", {1, 2, 3, 0}, false, BadReason::None},
      {"in order, overlapping", {0, 1, 2, 3}, true, BadReason::EntriesOverlap},
      {"reversed, overlapping", {3, 2, 1, 0}, true, BadReason::EntriesOverlap},
      // Seen in this order, entry 0 meets neither neighbour in the directory: only the
      // spans sorted by their starts show entry 1 behind it.
      {"the overlap shown only once sorted", {0, 2, 3, 1}, true, BadReason::EntriesOverlap},
      {"the overlapping one last", {1, 2, 3, 0}, true, BadReason::EntriesOverlap},
  };
  const std::vector<Member> four = {Member{}, Member().Name("B.TXT").Data("more data"),
                                    Member().Name("C.TXT"), Member().Name("D.TXT").Data("")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembled a = Assemble(four);
    if (c.overlap) overlapFirstTwo(a);
    ReorderDirectory(a, c.order);
    // Readable only where the first local header is found as the first entry's (7-Zip's
    // marker stands there) however the central headers are ordered.
    EXPECT_EQ(WhyUnreadable(a.bytes), c.bad);
    // A broken header after the one that shows the overlap or the disorder is the reason,
    // as the overlaps are weighed once every header checks out.
    a.Put32At(a.centrals.back(), 0x02014B51);
    EXPECT_EQ(WhyUnreadable(a.bytes), BadReason::NoSignature);
  }
}

TEST(CheckEntriesTest, LocalHeadersAcrossAndFarFromTheReadWindow) {
  // The second entry's local header behind data of every size around the reach of a first
  // small read and of a whole window, so that its fixed part, name or extra field crosses
  // the window's end; behind 200 KiB it lies far from anything read. Its sizes come from
  // ZIP64 values in both extra fields, so every byte of its local header is read. A third
  // entry of 100 KiB makes the archive larger than one read brings in.
  std::vector<size_t> sizes;
  for (size_t size = 4000; size < 4200; size += 3) sizes.push_back(size);
  for (size_t size = 65400; size < 65600; size += 3) sizes.push_back(size);
  sizes.push_back(200 * 1024);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<Member> members = {Member().Data(std::string(size, 'x')),
                                   Member().Name("B.TXT").Data("more data"),
                                   Member().Name("C.TXT").Data(std::string(100 * 1024, 'y'))};
    const uint64_t second = members[1].data.size();
    members[1].centralExtra = Zip64Extra({second, second});
    members[1].localExtra = Zip64Extra({second, second});
    auto escape = [](Assembled& a) {
      for (uint32_t at :
           {a.locals[1] + 18, a.locals[1] + 22, a.centrals[1] + 20, a.centrals[1] + 24}) {
        a.Put32At(at, 0xFFFFFFFF);
      }
    };
    Assembled a = Assemble(members);
    escape(a);
    EXPECT_EQ(WhyUnreadable(a.bytes), BadReason::None);
    // The local extra field's values, read wherever they lie, are compared.
    members[1].localExtra = Zip64Extra({second, second + 1});
    Assembled wrong = Assemble(members);
    escape(wrong);
    EXPECT_EQ(WhyUnreadable(wrong.bytes), BadReason::PairingBroken);
    // So is the name, the last byte in front of the extra field.
    Assembled renamed = Assemble({members[0], Member(members[1]).Name("B.TXU"), members[2]});
    renamed.bytes.replace(renamed.centrals[1] + 46, 5, "B.TXT");
    escape(renamed);
    EXPECT_EQ(WhyUnreadable(renamed.bytes), BadReason::PairingBroken);
  }
}

TEST(CheckEntriesTest, Zip64ExtraFields) {
  struct Case {
    const char* name;
    std::function<void(Assembled&)> change;
    std::string extra;            ///< the second entry's central extra field
    BadReason bad;                ///< None where it reads
    std::string localExtra = "";  ///< its local one: the sizes ("LOCAL"), or one more
  };
  const Case cases[] = {
      {"no ZIP64 values needed", [](Assembled&) {}, "", BadReason::None},
      {"offset from the extra field",
       [](Assembled& a) { a.Put32At(a.centrals[1] + 42, 0xFFFFFFFF); }, "OFFSET", BadReason::None},
      {"sizes and offset from the extra field",
       [](Assembled& a) {
         a.Put32At(a.centrals[1] + 20, 0xFFFFFFFF);
         a.Put32At(a.centrals[1] + 24, 0xFFFFFFFF);
         a.Put32At(a.centrals[1] + 42, 0xFFFFFFFF);
       },
       "ALL", BadReason::None},
      {"local sizes escaped, the values in the local extra field",
       [](Assembled& a) {
         a.Put32At(a.locals[1] + 18, 0xFFFFFFFF);
         a.Put32At(a.locals[1] + 22, 0xFFFFFFFF);
       },
       "", BadReason::None, "LOCAL"},
      // 7-Zip takes escaped local sizes from the local extra field and compares those.
      {"local sizes escaped, no local extra field",
       [](Assembled& a) {
         a.Put32At(a.locals[1] + 18, 0xFFFFFFFF);
         a.Put32At(a.locals[1] + 22, 0xFFFFFFFF);
       },
       "", BadReason::PairingBroken},
      {"local sizes escaped, the local extra field's values disagree",
       [](Assembled& a) {
         a.Put32At(a.locals[1] + 18, 0xFFFFFFFF);
         a.Put32At(a.locals[1] + 22, 0xFFFFFFFF);
       },
       "", BadReason::PairingBroken, "LOCAL+1"},
      {"local sizes as they are, a local extra field that disagrees is not read", [](Assembled&) {},
       "", BadReason::None, "LOCAL+1"},
      {"uncompressed size escaped in both, the values in both extra fields",
       [](Assembled& a) {
         a.Put32At(a.locals[1] + 22, 0xFFFFFFFF);
         a.Put32At(a.centrals[1] + 24, 0xFFFFFFFF);
       },
       "UNCOMPRESSED", BadReason::None, "LOCAL"},
      {"uncompressed size escaped in both, the local extra field's value disagrees",
       [](Assembled& a) {
         a.Put32At(a.locals[1] + 22, 0xFFFFFFFF);
         a.Put32At(a.centrals[1] + 24, 0xFFFFFFFF);
       },
       "UNCOMPRESSED", BadReason::PairingBroken, "LOCAL+1"},
      {"escaped offset without the extra field",
       [](Assembled& a) { a.Put32At(a.centrals[1] + 42, 0xFFFFFFFF); }, "",
       BadReason::EntryReachesDirectory},
      {"escaped offset, extra field too short",
       [](Assembled& a) { a.Put32At(a.centrals[1] + 42, 0xFFFFFFFF); }, "SHORT",
       BadReason::Zip64ValueMissing},
      {"escaped offset, the value near 2^64",
       [](Assembled& a) { a.Put32At(a.centrals[1] + 42, 0xFFFFFFFF); }, "HUGE",
       BadReason::EntryReachesDirectory},
      {"escaped compressed size, the value near 2^64",
       [](Assembled& a) {
         a.Put32At(a.centrals[1] + 20, 0xFFFFFFFF);
         a.Put32At(a.locals[1] + 18, 0xFFFFFFFF);
       },
       "HUGE", BadReason::PairingBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembled plain = Assemble(Two);
    const uint64_t offset = plain.locals[1], size = Two[1].data.size();
    std::string extra = c.extra == "OFFSET"         ? Zip64Extra({offset})
                        : c.extra == "ALL"          ? Zip64Extra({size, size, offset})
                        : c.extra == "UNCOMPRESSED" ? Zip64Extra({size})
                        : c.extra == "SHORT"        ? Zip64Extra({offset}).substr(0, 10)
                        : c.extra == "HUGE"         ? Zip64Extra({~uint64_t{0} - 7})
                                                    : ""s;
    // Any other subfield first: the walk looks for 0x0001 among them.
    if (!extra.empty()) extra = "\x0a\x00\x04\x00xxxx"s + extra;
    std::vector<Member> members = Two;
    members[1].centralExtra = extra;
    if (!c.localExtra.empty()) {
      const uint64_t local = c.localExtra == "LOCAL" ? size : size + 1;
      members[1].localExtra = Zip64Extra({local, local});
    }
    Assembled a = Assemble(members);
    c.change(a);
    EXPECT_EQ(WhyUnreadable(a.bytes), c.bad);
  }
}

/// Where one call of the reader walk returned.
struct Stop {
  ZipSignature signature;
  uint16_t commentLength;
  uint32_t entryCount;
  uint32_t position;
  bool operator==(const Stop&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stop& s) {
  return os << "{sig 0x" << std::hex << s.signature << std::dec << ", comment " << s.commentLength
            << ", entries " << s.entryCount << ", at " << s.position << "}";
}

std::vector<Stop> WalkAll(Rig& rig, WalkState& state, const SwitchSet& switches,
                          size_t calls = 100) {
  std::vector<Stop> stops;
  ReaderWalkState reader;
  for (size_t call = 0; call < calls; ++call) {
    WalkFromEndToNextComment(rig.file, reader, state, switches);
    stops.push_back({state.Signature, state.CommentLength, state.EntryCount,
                     static_cast<uint32_t>(rig.file.Position())});
    if (state.Signature == EndOfCentralSig || state.Bad != BadReason::None) break;
    rig.file.SeekTo(rig.file.Position() + state.CommentLength);
  }
  return stops;
}

TEST(WalkFromEndTest, StopsAtEveryCommentThenAtTheEndRecord) {
  std::vector<Member> members = {Member().Comment("first"), Member().Name("B"),
                                 Member().Name("C").CentralExtra("XY").Comment("third")};
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64);
    Assembled a = Assemble(members, Layout().Zip64(zip64).Comment("archive"));
    Rig rig;
    rig.Open(a.bytes);
    WalkState state;
    SwitchSet switches;
    const std::vector<Stop> want = {
        {CentralHeaderSig, 5, 1, a.centrals[0] + 46 + 5},
        {CentralHeaderSig, 5, 3, a.centrals[2] + 46 + 1 + 2},
        {EndOfCentralSig, 7, 3, a.end + 22},
    };
    EXPECT_EQ(WalkAll(rig, state, switches), want);
    EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
  }
}

TEST(WalkFromEndTest, ClearsAttributesByTheOneRule) {
  std::vector<Member> members = {Member().Attributes(0x56341227),
                                 Member().Name("U").Host(3).Attributes(0x27),
                                 Member().Name("D").Descriptor().Attributes(0x21)};
  Assembled a = Assemble(members, Layout().Prefix("SFX"));
  Rig rig;
  rig.Open(a.bytes);
  WalkState state;
  SwitchSet switches;
  switches.ResetSystem = true;
  WalkAll(rig, state, switches);
  EXPECT_EQ(state.Signature, EndOfCentralSig);
  EXPECT_TRUE(state.AttributesReset);
  std::string want = a.bytes;
  want.replace(a.centrals[0] + 38, 4, Le32(0x56341221));
  rig.file.FlushWrites();  // as the close would
  EXPECT_EQ(rig.host.Data("A.ZIP"), want);
  // The Unix entry and the one without system or hidden bits are not written.
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 1u);
}

TEST(WalkFromEndTest, VisitsWhatAsksForItAndCountsTheRest) {
  // Every `commentEvery`th entry has a comment, every `msDosEvery`th an attribute bit to
  // clear, every `extraEvery`th a central extra field; the rest ask for nothing. Beyond
  // the plan's reach the headers are all visited, and the stops must be the same.
  struct Case {
    const char* name;
    size_t entries, commentEvery, msDosEvery, extraEvery;
  };
  const Case cases[] = {
      {"plain headers only", 20, 0, 0, 0},
      {"a few that ask", 20, 7, 5, 6},
      {"more visits than the plan holds", VisitPlan::MostVisits + 300, 1, 0, 0},
      {"past the plan's reach, plain headers among the visits", 2 * VisitPlan::MostVisits, 2, 3, 0},
  };
  auto every = [](size_t i, size_t k) { return k != 0 && i % k == k - 1; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Member> members;
    for (size_t i = 0; i < c.entries; ++i) {
      Member m = Member().Name("F" + std::to_string(i)).Data("").Attributes(0x20);
      if (every(i, c.commentEvery)) m.Comment("c" + std::to_string(i % 10));
      if (every(i, c.msDosEvery)) m.Attributes(0x22);
      if (every(i, c.extraEvery)) m.CentralExtra("\x0a\x00\x00\x00"s);
      members.push_back(m);
    }
    Assembled a = Assemble(members);
    std::vector<Stop> want;
    std::string cleared = a.bytes;
    for (size_t i = 0; i < c.entries; ++i) {
      const Member& m = members[i];
      if (!m.comment.empty()) {
        want.push_back(
            {CentralHeaderSig, static_cast<uint16_t>(m.comment.size()),
             static_cast<uint32_t>(i + 1),
             static_cast<uint32_t>(a.centrals[i] + 46 + m.name.size() + m.centralExtra.size())});
      }
      if (m.attributes == 0x22) cleared.replace(a.centrals[i] + 38, 1, "\x20");
    }
    want.push_back({EndOfCentralSig, 0, static_cast<uint32_t>(c.entries), a.end + 22});
    Rig rig;
    rig.Open(a.bytes);
    WalkState state;
    SwitchSet switches;
    switches.ResetHidden = true;
    EXPECT_EQ(WalkAll(rig, state, switches, c.entries + 2), want);
    EXPECT_EQ(state.AttributesReset, c.msDosEvery != 0);
    rig.file.FlushWrites();  // as the close would
    EXPECT_EQ(rig.host.Data("A.ZIP"), cleared);
  }
}

TEST(WalkFromEndTest, NamesAreWeighedWhetherTheirHeadersAreVisitedOrCounted) {
  struct Case {
    const char* name;
    std::string entryName;
    bool strict;    ///< strict cleaning (/X)
    BadReason bad;  ///< None where it reads
  };
  const Case cases[] = {
      {"ESC", "A\x1b[0m", false, BadReason::NameHoldsEsc},
      {"ESC, strict", "A\x1b[0m", true, BadReason::NameHoldsEsc},
      {"another control", "A\x01", false, BadReason::None},
      {"another control, strict", "A\x01", true, BadReason::NameHoldsEsc},
      {"plain text", "A.TXT", true, BadReason::None},
  };
  // The name stands in the first, a middle or the last header; that header or the one
  // behind it has a comment, or none has; far behind the plan's reach as well.
  const size_t many = VisitPlan::MostVisits + 10;
  for (const Case& c : cases) {
    for (size_t entries : {size_t{3}, many}) {
      for (size_t at : {size_t{0}, size_t{1}, entries - 1}) {
        for (int commented : {-1, 0, 1}) {
          SCOPED_TRACE(::testing::Message() << c.name << ", " << entries << " entries, name at "
                                            << at << ", comment " << commented);
          std::vector<Member> members;
          for (size_t i = 0; i < entries; ++i) {
            Member m = Member().Name(i == at ? c.entryName : "F" + std::to_string(i)).Data("");
            // Beyond the plan's reach: every header before has a comment.
            if (entries == many && i < VisitPlan::MostVisits) m.Comment("c");
            if (commented >= 0 && i == at + static_cast<size_t>(commented)) m.Comment("here");
            members.push_back(m);
          }
          Rig rig;
          rig.Open(Assemble(members).bytes);
          SwitchSet switches;
          switches.ReadFromEnd = true;
          switches.StrictCleaning = c.strict;
          EXPECT_EQ(Walked(rig.file, rig.log, switches).State.Bad, c.bad);
        }
      }
    }
  }
}

TEST(WalkFromEndTest, ReadsEachByteOnce) {
  {
    SCOPED_TRACE("archives the read window holds whole");
    for (const Layout& layout : {Layout(), Layout().Prefix("SFX"), Layout().Zip64()}) {
      Rig rig;
      rig.Open(
          Assemble({Member().Comment("c"), Member().Name("B"), Member().Name("C")}, layout).bytes);
      SwitchSet switches;
      switches.ReadFromEnd = true;
      EXPECT_EQ(Walked(rig.file, rig.log, switches).State.Bad, BadReason::None);
      EXPECT_EQ(rig.host.CountOf(Op::ReadAt), 1u);
    }
  }
  {
    // Larger than a window's straight-on fill, but within the most the window holds.
    SCOPED_TRACE("archives just larger than a window");
    for (size_t data : {size_t{ReadWindowSize}, size_t{ReadWindowCapacity} - 200}) {
      Assembled a = Assemble({Member().Data(std::string(data, 'x')), Member().Name("B")});
      ASSERT_GT(a.bytes.size(), ReadWindowSize);
      ASSERT_LE(a.bytes.size(), ReadWindowCapacity);
      Rig rig;
      rig.Open(a.bytes);
      SwitchSet switches;
      switches.ReadFromEnd = true;
      EXPECT_EQ(Walked(rig.file, rig.log, switches).State.Bad, BadReason::None);
      EXPECT_EQ(rig.host.CountOf(Op::ReadAt), 1u);
    }
  }
  // A directory of several read windows: the checks and the walk read each of its bytes and
  // of the file's last ones (which end it) once, but for those the read window brings in
  // ahead of the last local headers (less than a window) and, where a header in its middle
  // is visited, a small read (SkipFillSize) there.
  for (bool visit : {false, true}) {
    SCOPED_TRACE(visit ? "a large directory, a header in the middle visited" : "a large directory");
    std::vector<Member> members;
    const size_t entries = 6000;
    for (size_t i = 0; i < entries; ++i) {
      Member m = Member().Name("F" + std::to_string(i)).Data("d");
      if (visit && i == entries / 2) m.Comment("c");
      members.push_back(m);
    }
    Assembled a = Assemble(members);
    ASSERT_GT(a.end - a.directory, 4 * ReadWindowSize);
    Rig rig;
    rig.Open(a.bytes);
    SwitchSet switches;
    switches.ReadFromEnd = true;
    EXPECT_EQ(Walked(rig.file, rig.log, switches).State.Bad, BadReason::None);
    const uint64_t size = a.bytes.size();
    ASSERT_LT(a.directory, size - EndRecordAndLocatorSearchSpan);
    std::vector<int> reads(size - a.directory, 0);
    for (const Call& c : rig.host.CallsOf(Op::ReadAt)) {
      for (uint64_t at = std::max<uint64_t>(c.position, a.directory);
           at < std::min<uint64_t>(c.position + c.count, size); ++at) {
        ++reads[at - a.directory];
      }
    }
    EXPECT_EQ(std::count(reads.begin(), reads.end(), 0), 0);
    EXPECT_LT(std::count(reads.begin(), reads.end(), 2),
              ReadWindowSize + (visit ? SkipFillSize : 0));
    EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](int n) { return n > 2; }), 0);
  }
}

TEST(WalkFromEndTest, ABadArchiveIsLeftAsItWas) {
  Assembled a = Assemble({Member().Comment("\x1b[0;68;\"dir\";13p").Attributes(0x27)},
                         Layout().Comment("\x1b[2J"));
  a.Put32At(a.end + 16, a.directory + 1);  // a negative prefix
  Rig rig;
  rig.Open(a.bytes);
  WalkState state;
  SwitchSet switches;
  switches.ResetReadOnly = switches.ResetHidden = switches.ResetSystem = true;
  std::vector<Stop> stops = WalkAll(rig, state, switches);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].signature, 0u);
  EXPECT_EQ(state.Bad, BadReason::DirectoryOutsideFile);
  EXPECT_EQ(state.EntryCount, 0u);
  EXPECT_FALSE(state.AttributesReset);
  EXPECT_EQ(rig.host.CountOf(Op::WriteAt), 0u);
}

/// An archive walked from the end as far as its end record, for the checks after cleaning.
struct AtEndRecord {
  Rig rig;
  ReaderWalkState reader;
  bool reached = false;  ///< the walk came to the end record

  explicit AtEndRecord(const std::string& bytes) {
    rig.Open(bytes);
    WalkState state;
    WalkFromEndToNextComment(rig.file, reader, state, SwitchSet());
    reached = state.Signature == EndOfCentralSig;
  }
};

TEST(FinishWalkFromEndTest, TheCleanedArchiveMustStillEndAtItsEndRecord) {
  struct Case {
    const char* name;
    std::string comment;
    std::string trailer;
    uint16_t commentLength;
    BadReason bad;
  };
  // After cleaning, the first becomes PK 05 06 and blanks.
  const Case cases[] = {
      {"a plain comment", "hello", "", 5, BadReason::None},
      {"a comment past the end of the file", "hello", "", 9, BadReason::CommentOutsideFile},
      {"an end-record signature formed by the cleaning", "PK\x1b[m\x05\x06", "", 7,
       BadReason::EndSignatureAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembled a = Assemble(Two, Layout().Comment(c.comment).Trailer(c.trailer));
    a.Put16At(a.end + 20, c.commentLength);
    AtEndRecord walked(a.bytes);
    ASSERT_TRUE(walked.reached);
    Rig& rig = walked.rig;
    ReaderWalkState& reader = walked.reader;
    if (c.comment.find('\x1b') != std::string::npos) {
      // What the scrubber does to such a comment.
      std::string cleaned = "PK\x05\x06   ";
      rig.file.SeekTo(a.end + 22);
      rig.file.WriteBlock(reinterpret_cast<const uint8_t*>(cleaned.data()), 7);
    }
    EXPECT_EQ(FinishWalkFromEnd(rig.file, reader), c.bad);
  }
}

TEST(FinishWalkFromEndTest, TheFileTailIsReadOnceWhereNothingIsWritten) {
  // An archive larger than a read window: the last EndRecordAndLocatorSearchSpan bytes, where the
  // end record and any other one are looked for, come in with one read, which serves the checks
  // before and after cleaning; a write makes the check after cleaning read them again.
  const std::vector<Member> large = {Member().Data(std::string(100000, 'x')),
                                     Member().Name("B.TXT").Data(std::string(70000, 'y'))};
  for (bool written : {false, true}) {
    SCOPED_TRACE(written);
    Assembled a = Assemble(large);
    const uint64_t tailStart = a.bytes.size() - EndRecordAndLocatorSearchSpan;
    AtEndRecord walked(a.bytes);
    ASSERT_TRUE(walked.reached);
    Rig& rig = walked.rig;
    ReaderWalkState& reader = walked.reader;
    if (written) {
      rig.file.SeekTo(static_cast<uint32_t>(a.locals[1] + 10));  // the time, as it stands
      rig.file.WriteBlock(reinterpret_cast<const uint8_t*>(a.bytes.data()) + a.locals[1] + 10, 2);
    }
    EXPECT_EQ(FinishWalkFromEnd(rig.file, reader), BadReason::None);
    size_t tailReads = 0;
    for (const Call& c : rig.host.CallsOf(Op::ReadAt)) {
      if (c.position <= tailStart && c.position + c.count > tailStart) ++tailReads;
    }
    EXPECT_EQ(tailReads, written ? 2u : 1u);
    EXPECT_EQ(rig.host.Data("A.ZIP"), a.bytes);
  }
}

}  // namespace
}  // namespace pelmorix::testing
