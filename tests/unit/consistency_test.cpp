// The rules that tie the walked records to the archive readers find from the end record,
// and the extra-field text that readers show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rig.h"
#include "zip/end_record.h"
#include "zip/entry_fields.h"
#include "zip/extra_text.h"
#include "zip/guarded_bytes.h"
#include "zip/headers.h"
#include "zip/pairing.h"
#include "zip/walker.h"
#include "zip_builder.h"

namespace pelmorix::testing {
namespace {

using namespace std::string_literals;

// Bytes of an extra field shown as text, counted from the extra field's first byte.
struct ExtraTextSpan {
  uint32_t Offset = 0;
  uint16_t Length = 0;
  bool operator==(const ExtraTextSpan&) const = default;
};

// Every span ForEachShownText finds, in file order.
std::vector<ExtraTextSpan> ShownExtraText(std::span<const uint8_t> extra) {
  std::vector<ExtraTextSpan> spans;
  ForEachShownText(
      extra,
      [&](uint32_t offset, uint16_t length) {
        spans.push_back({offset, length});
      },
      [](std::span<const uint8_t>) {});
  return spans;
}

// True when the text of a Unicode Path subfield (0x7075) in `extra` holds ESC.
bool UnicodePathHoldsEsc(std::span<const uint8_t> extra) {
  bool found = false;
  ForEachShownText(
      extra, [](uint32_t, uint16_t) {},
      [&](std::span<const uint8_t> name) {
        if (std::memchr(name.data(), 0x1B, name.size()) != nullptr) found = true;
      });
  return found;
}

// `name` lives as long as the fields are compared: a string literal.
EntryFields Fields(const char* name = "A.TXT") {
  EntryFields f;
  f.VersionNeeded = 20;
  f.Method = 8;
  f.Time = 0x6000;
  f.Date = 0x5A21;
  f.Crc = 0x12345678;
  f.CompressedSize = 10;
  f.UncompressedSize = 20;
  TakeName(std::span(reinterpret_cast<const uint8_t*>(name), std::strlen(name)), f);
  return f;
}

// A local header and a central header with the same random fields and name, each with its
// name behind its fixed part.
struct HeaderPair {
  std::vector<uint8_t> local, central;
  uint32_t LocalBlock() const { return LocalHeader::GeneralPurposeBitFlag.Offset; }
  uint32_t CentralBlock() const { return CentralHeader::GeneralPurposeBitFlag.Offset; }
  bool Agree() const {
    return HeadersAgree(LocalHeaderView(local.data()), local.data() + LocalHeaderSize,
                        CentralHeaderView(central.data()), central.data() + CentralHeaderSize);
  }
};

HeaderPair RandomPair(std::mt19937_64& random) {
  const size_t nameLength = 1 + random() % 40;
  std::vector<uint8_t> block(ComparedBlockSize), name(nameLength);
  for (uint8_t& b : block) b = static_cast<uint8_t>(random());
  for (uint8_t& b : name)
    b = static_cast<uint8_t>(random() % 3 == 0 ? random() : 'a' + random() % 26);
  // Deflate in half of the pairs, where bits 1 and 2 are not compared.
  if (random() % 2 == 0) block[2] = 8, block[3] = 0;
  block[20] = static_cast<uint8_t>(nameLength);
  block[21] = 0;
  HeaderPair p;
  p.local.assign(LocalHeaderSize, 0);
  p.central.assign(CentralHeaderSize, 0);
  const uint16_t version = static_cast<uint16_t>(10 + random() % 50);
  std::memcpy(p.local.data() + p.LocalBlock(), block.data(), block.size());
  std::memcpy(p.central.data() + p.CentralBlock(), block.data(), block.size());
  p.local[4] = p.central[6] = static_cast<uint8_t>(version);
  p.local.insert(p.local.end(), name.begin(), name.end());
  p.central.insert(p.central.end(), name.begin(), name.end());
  return p;
}

// Every field compared, flipped bit by bit on either side, is caught; only the flag bits
// readers do not compare pass.
TEST(HeadersAgreeTest, EveryFlipOfAComparedFieldIsCaught) {
  std::mt19937_64 random(28);
  for (int i = 0; i < 300; ++i) {
    const HeaderPair same = RandomPair(random);
    SCOPED_TRACE(i);
    ASSERT_TRUE(same.Agree());
    const size_t nameLength = same.local.size() - LocalHeaderSize;
    const bool ascii = std::all_of(same.local.begin() + LocalHeaderSize, same.local.end(),
                                   [](uint8_t b) { return b < 0x80; });
    const uint16_t ignored =
        UncomparedFlags(same.local[LocalHeader::CompressionMethod.Offset] |
                            same.local[LocalHeader::CompressionMethod.Offset + 1] << 8,
                        ascii);
    for (bool onLocal : {true, false}) {
      // The block: flags, method, time, date, CRC, sizes, name length.
      for (uint32_t byte = 0; byte < ComparedBlockSize; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
          HeaderPair p = same;
          std::vector<uint8_t>& side = onLocal ? p.local : p.central;
          side[(onLocal ? p.LocalBlock() : p.CentralBlock()) + byte] ^=
              static_cast<uint8_t>(1 << bit);
          const bool uncompared = byte < 2 && (ignored >> (8 * byte + bit) & 1) != 0;
          EXPECT_EQ(p.Agree(), uncompared) << "byte " << byte << " bit " << bit;
        }
      }
      // The name, byte by byte.
      for (size_t at = 0; at < nameLength; ++at) {
        HeaderPair p = same;
        std::vector<uint8_t>& side = onLocal ? p.local : p.central;
        side[(onLocal ? LocalHeaderSize : CentralHeaderSize) + at] ^=
            static_cast<uint8_t>(1 + random() % 255);
        EXPECT_FALSE(p.Agree()) << "name byte " << at;
      }
    }
    // The version needed: the local one may be older, never newer.
    HeaderPair older = same, newer = same;
    older.local[4] -= 1;
    newer.local[4] += 1;
    EXPECT_TRUE(older.Agree());
    EXPECT_FALSE(newer.Agree());
  }
}

TEST(EntryFieldsAgreeTest, WhatReadersCompare) {
  struct Case {
    const char* name;
    std::function<void(EntryFields& local, EntryFields& central)> change;
    bool agree;
  };
  const std::vector<Case> cases = {
      {"identical", [](EntryFields&, EntryFields&) {}, true},
      {"local needs an older version", [](EntryFields& l, EntryFields&) { l.VersionNeeded = 10; },
       true},
      {"local needs a newer version", [](EntryFields& l, EntryFields&) { l.VersionNeeded = 45; },
       false},
      {"method", [](EntryFields& l, EntryFields&) { l.Method = 0; }, false},
      {"time", [](EntryFields& l, EntryFields&) { l.Time ^= 1; }, false},
      {"date", [](EntryFields& l, EntryFields&) { l.Date ^= 1; }, false},
      {"crc", [](EntryFields& l, EntryFields&) { l.Crc ^= 1; }, false},
      {"compressed size", [](EntryFields& l, EntryFields&) { l.CompressedSize = 0; }, false},
      {"uncompressed size", [](EntryFields& l, EntryFields&) { l.UncompressedSize = 0; }, false},
      {"name", [](EntryFields& l, EntryFields&) { l = Fields("B.TXT"); }, false},
      {"name length only", [](EntryFields& l, EntryFields&) { l.NameLength = 4; }, false},
      {"bit 11 under an ASCII name", [](EntryFields& l, EntryFields&) { l.Flags = 0x800; }, true},
      {"bit 11 under a non-ASCII name",
       [](EntryFields& l, EntryFields& c) {
         l = c = Fields("\xc3\xa9.TXT");
         l.Flags = 0x800;
       },
       false},
      {"bits 1 and 2 under deflate", [](EntryFields& l, EntryFields&) { l.Flags = 0x6; }, true},
      {"bits 1 and 2 under store",
       [](EntryFields& l, EntryFields& c) {
         l.Method = c.Method = 0;
         c.Flags = 0x2;
       },
       false},
      {"bit 0 (encryption)", [](EntryFields& l, EntryFields&) { l.Flags = 0x1; }, false},
      {"bit 3 on one side", [](EntryFields&, EntryFields& c) { c.Flags = 0x8; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryFields local = Fields(), central = Fields();
    c.change(local, central);
    EXPECT_EQ(EntryFieldsAgree(local, central), c.agree);
  }
}

TEST(LocalHeaderPairingTest, EveryLocalHeaderIsDescribedExactlyOnce) {
  LocalHeaderPairing p;
  p.AddLocal(0);
  p.AddLocal(40);
  EXPECT_FALSE(p.Complete(0)) << "nothing described yet";
  EXPECT_TRUE(p.Describe(40));
  EXPECT_FALSE(p.Complete(1)) << "the header at 0 is not described";
  EXPECT_TRUE(p.Describe(0));
  EXPECT_TRUE(p.Complete(2));
  EXPECT_FALSE(p.Complete(3)) << "a central header more than local headers";
  EXPECT_FALSE(p.Describe(0)) << "a second description of one local header";
  EXPECT_FALSE(p.Complete(2));
}

TEST(LocalHeaderPairingTest, NextLocalIsTheOneAfterTheLastDescribed) {
  LocalHeaderPairing p;
  for (uint32_t at : {0u, 40u, 300000u}) p.AddLocal(at);
  EXPECT_EQ(p.NextLocal(), 0u) << "none described yet: the first";
  // (described, the next local header then)
  const std::pair<uint32_t, uint32_t> steps[] = {
      {0u, 40u}, {40u, 300000u}, {300000u, UINT32_MAX}, {0u, UINT32_MAX} /* described twice */};
  for (const auto& [described, next] : steps) {
    SCOPED_TRACE(described);
    p.Describe(described);
    EXPECT_EQ(p.NextLocal(), next);
  }
  LocalHeaderPairing empty;
  EXPECT_EQ(empty.NextLocal(), UINT32_MAX);
}

TEST(LocalHeaderPairingTest, CentralHeadersThatDescribeNothingOrDisagree) {
  {
    LocalHeaderPairing p;
    p.AddLocal(0);
    EXPECT_FALSE(p.Describe(1)) << "no local header at 1";
    EXPECT_TRUE(p.Describe(0));
    EXPECT_FALSE(p.Complete(2)) << "a failed match stays";
  }
  {
    LocalHeaderPairing p;
    p.AddLocal(0);
    EXPECT_TRUE(p.Describe(0));
    p.Break();  // the fields disagreed
    EXPECT_FALSE(p.Complete(1));
  }
  {
    LocalHeaderPairing p;  // no entries at all
    EXPECT_TRUE(p.Complete(0));
  }
  {
    LocalHeaderPairing p;  // described out of order
    for (uint32_t at : {10u, 50u, 90u}) p.AddLocal(at);
    for (uint32_t at : {90u, 10u, 50u}) EXPECT_TRUE(p.Describe(at)) << at;
    EXPECT_TRUE(p.Complete(3));
    p.Clear();
    EXPECT_EQ(p.NextLocal(), UINT32_MAX) << "no local header left";
    EXPECT_TRUE(p.Complete(0));
  }
  {
    LocalHeaderPairing p;  // a position met twice cannot come from one forward walk
    p.AddLocal(0);
    p.AddLocal(0);
    EXPECT_TRUE(p.Describe(0));
    EXPECT_FALSE(p.Complete(1));
  }
}

// Random descriptions of a few hundred local headers, mostly runs in order with jumps back
// and ahead, again and again a header described twice or a position no header has: after
// each one, what the pairing answers and where it goes on are those of a plain set of the
// headers described so far.
TEST(LocalHeaderPairingTest, AnswersAsASetOfTheHeadersDescribed) {
  std::mt19937 random(3);
  for (int round = 0; round < 300; ++round) {
    const size_t count = 1 + random() % 300;
    std::vector<uint32_t> positions;
    LocalHeaderPairing p;
    for (size_t i = 0; i < count; ++i) {
      positions.push_back(static_cast<uint32_t>(30 * i + random() % 20 + (i == 0 ? 0 : 20)));
      if (i > 0 && positions[i] <= positions[i - 1]) positions[i] = positions[i - 1] + 1;
      p.AddLocal(positions[i]);
    }
    std::set<size_t> described;
    bool broken = false;
    size_t next = 0;
    for (int step = 0; step < 400; ++step) {
      size_t at = next;  // mostly the one in order
      const unsigned kind = random() % 16;
      if (kind == 0) at = random() % count;                          // a jump anywhere
      if (kind == 1 && !described.empty()) at = *described.begin();  // one described already
      const bool absent = kind == 2;
      const uint32_t position = absent ? positions[at % count] + 1 : positions[at % count];
      at %= count;
      if (next >= count && kind > 2) break;
      SCOPED_TRACE(::testing::Message() << "round " << round << ", step " << step << ", header "
                                        << at << (absent ? " (absent)" : ""));
      const bool fresh = !absent && described.count(at) == 0;
      ASSERT_EQ(p.Describe(position), fresh);
      if (fresh) {
        described.insert(at);
        next = at + 1;
      } else {
        broken = true;
      }
      ASSERT_EQ(p.NextLocal(), next < count ? positions[next] : UINT32_MAX);
      ASSERT_EQ(p.Complete(described.size()), !broken && described.size() == count);
    }
  }
}

TEST(EndRecordDescribesTest, OffsetsSizesDisksAndCounts) {
  auto end = [] {
    EndRecordFields e;
    e.Entries = e.EntriesOnDisk = 2;
    e.DirectoryOffset = 100;
    e.DirectorySize = 50;
    return e;
  };
  EXPECT_TRUE(EndRecordDescribes(end(), 150, 100, 2));
  EXPECT_FALSE(EndRecordDescribes(end(), 150, 100, 3)) << "count";
  EXPECT_FALSE(EndRecordDescribes(end(), 151, 100, 2)) << "size";
  EXPECT_FALSE(EndRecordDescribes(end(), 150, 99, 2)) << "offset";
  EndRecordFields e = end();
  e.EntriesOnDisk = 1;
  EXPECT_FALSE(EndRecordDescribes(e, 150, 100, 2)) << "count on this disk";
  e = end();
  e.ThisDisk = 1;
  EXPECT_FALSE(EndRecordDescribes(e, 150, 100, 2)) << "this disk";
  e = end();
  e.DirectoryDisk = 1;
  EXPECT_FALSE(EndRecordDescribes(e, 150, 100, 2)) << "directory disk";
  EndRecordFields empty;
  EXPECT_TRUE(EndRecordDescribes(empty, 0, 0, 0)) << "only an end record";
  EXPECT_FALSE(EndRecordDescribes(empty, 30, 30, 1));
}

TEST(ParseEndRecordTest, FieldsInOrder) {
  const uint8_t bytes[18] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 1};
  EndRecordFields f = ParseEndRecord(bytes);
  EXPECT_EQ(f.ThisDisk, 1);
  EXPECT_EQ(f.DirectoryDisk, 2);
  EXPECT_EQ(f.EntriesOnDisk, 3);
  EXPECT_EQ(f.Entries, 4);
  EXPECT_EQ(f.DirectorySize, 5u);
  EXPECT_EQ(f.DirectoryOffset, 6u);
  EXPECT_EQ(f.CommentLength, 0x107);
}

class StringBytes : public ArchiveBytes {
 public:
  explicit StringBytes(std::string s) : s_(std::move(s)) {}
  uint64_t Size() override { return s_.size(); }
  size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override {
    if (position >= s_.size()) return 0;
    size_t n = std::min<size_t>(count, s_.size() - position);
    std::memcpy(buffer, s_.data() + position, n);
    return n;
  }

 private:
  std::string s_;
};

// An end record as bytes, with its comment.
std::string EndRecord(uint16_t entries, uint32_t size, uint32_t offset,
                      const std::string& comment = "", uint16_t disk = 0) {
  ZipBuilder z;
  z.Put32(0x06054B50);
  z.Put16(disk);
  z.Put16(0);
  z.Put16(entries);
  z.Put16(entries);
  z.Put32(size);
  z.Put32(offset);
  z.Put16(static_cast<uint16_t>(comment.size()));
  return z.Bytes() + comment;
}

TEST(EndSignatureAfterTest, AnywhereAfterTheFirstByte) {
  const std::string real = EndRecord(0, 0, 0);
  struct Case {
    const char* name;
    std::string archive;
    bool found;
  };
  std::string padding(70000, 'x');
  const std::vector<Case> cases = {
      {"alone", real, false},
      {"transfer padding behind", real + std::string(100, '\0'), false},
      {"in the comment", EndRecord(0, 0, 0, "abPK\x05\x06"), true},
      {"just behind", real + "PK\x05\x06", true},
      {"far behind, across a block edge", real + padding + "PK\x05\x06" + padding, true},
      {"three bytes of it at the end", real + "PK\x05", false},
      {"inside the fixed part", "PK\x05\x06PK\x05\x06" + std::string(14, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringBytes b(c.archive);
    EXPECT_EQ(EndSignatureAfter(b, 0), c.found);
  }
  // A signature before the end record is not this rule's business.
  StringBytes before("PK\x05\x06" + real);
  EXPECT_FALSE(EndSignatureAfter(before, 4));
}

// The rules read an archive's bytes in views of at most ViewMost bytes: in memory here,
// and through the archive's read window, whose views a visit elsewhere may end.
enum class Source { InMemory, ReadWindow };

class SearchOverViews : public ::testing::TestWithParam<Source> {
 protected:
  // Whether EndSignatureAfter / OtherReadableEndRecord finds something in `archive`.
  bool SignatureAfter(const std::string& archive, uint64_t endPosition) {
    return WithBytes(archive, [&](ArchiveBytes& b) { return EndSignatureAfter(b, endPosition); });
  }
  bool OtherReadable(const std::string& archive, uint64_t endPosition) {
    return WithBytes(archive,
                     [&](ArchiveBytes& b) { return OtherReadableEndRecord(b, endPosition); });
  }

 private:
  bool WithBytes(const std::string& archive, const std::function<bool(ArchiveBytes&)>& rule) {
    if (GetParam() == Source::InMemory) {
      StringBytes b(archive);
      return rule(b);
    }
    Rig rig;
    rig.Open(archive);
    GuardedBytes b(rig.file, 0);
    bool found = rule(b);
    EXPECT_EQ(b.Size(), archive.size());
    return found;
  }
};

TEST_P(SearchOverViews, ASignatureAcrossTheEdgeOfTwoViews) {
  // The search for a signature behind the end record at 0 starts at 1: its first view
  // ends at 1 + ViewMost.
  const std::string real = EndRecord(0, 0, 0);
  const uint64_t edge = 1 + ArchiveBytes::ViewMost;
  for (uint64_t at : {edge - 5, edge - 4, edge - 3, edge - 2, edge - 1, edge, edge + 1}) {
    SCOPED_TRACE(at);
    std::string archive = real + std::string(at - real.size(), 'x') + "PK\x05\x06";
    EXPECT_TRUE(SignatureAfter(archive + std::string(100, 'y'), 0));
    EXPECT_TRUE(SignatureAfter(archive, 0)) << "the signature ends the file";
    archive.pop_back();
    EXPECT_FALSE(SignatureAfter(archive, 0)) << "three bytes of it end the file";
  }
}

TEST_P(SearchOverViews, AVisitThatReadsElsewhereLeavesTheSearchGoingOn) {
  // Two records near the start of the last EndRecordAndLocatorSearchSpan bytes, in front of the
  // real one: the first points at a directory at offset 0 that is not there, so looking for it
  // reads far from the tail, into the window that held it; the second, a few bytes on, is
  // an empty archive's, which libzip reads.
  const std::string front(100000, 'x');
  const std::string unreadable = EndRecord(1, 46, 0);
  const size_t gap = EndRecordAndLocatorSearchSpan - 1000 - 3 * EndRecordSize - 2;
  for (bool second : {true, false}) {
    SCOPED_TRACE(second);
    std::string archive = front + unreadable + "zz" +
                          (second ? EndRecord(0, 0, 0) : std::string(EndRecordSize, 'z')) +
                          std::string(gap, 'y');
    const uint64_t end = archive.size();
    archive += EndRecord(0, 0, static_cast<uint32_t>(end));
    ASSERT_EQ(archive.size() - EndRecordAndLocatorSearchSpan, front.size() - 1000);
    EXPECT_EQ(OtherReadable(archive, end), second);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, SearchOverViews,
                         ::testing::Values(Source::InMemory, Source::ReadWindow));

// Bytes of which the last ones, from `held` on, count as in memory already; notes where
// every view and read starts.
class HeldTailBytes : public StringBytes {
 public:
  HeldTailBytes(std::string s, uint64_t held) : StringBytes(std::move(s)), held_(held) {}
  uint64_t HeldFrom(uint64_t end) override { return end > held_ && end <= Size() ? held_ : end; }
  size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override {
    starts.push_back(position);
    return StringBytes::ReadAt(position, buffer, count);
  }
  std::vector<uint64_t> starts;

 private:
  uint64_t held_;
};

TEST(OtherReadableEndRecordTest, TheBytesInMemoryAreLookedAtFirst) {
  // The file's last EndRecordAndLocatorSearchSpan bytes, the last 200 of them in memory, as the
  // directory and end record are after the walk; the real end record ends the file.
  const std::string other = EndRecord(0, 0, 0);          // an empty archive's: readable
  const std::string broken = EndRecord(0, 0, 0, "", 1);  // on disk 1: not readable
  const size_t size = 200000;
  const size_t held = size - 200;
  const size_t end = size - EndRecordSize;
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::string>> records;  // at, bytes
    bool readable;
  };
  const size_t front = size - EndRecordAndLocatorSearchSpan;
  const std::vector<Case> cases = {
      {"none but the real one", {}, false},
      {"a readable one in front of the bytes in memory", {{front + 5000, other}}, true},
      {"a readable one at the search's first byte", {{front, other}}, true},
      {"a readable one among the bytes in memory", {{held + 10, other}}, true},
      {"one that starts three bytes in front of them", {{held - 3, other}}, true},
      {"one that starts one byte in front of them", {{held - 1, other}}, true},
      {"an unreadable one among them", {{held + 10, broken}}, false},
      {"an unreadable one among them, a readable one in front",
       {{front + 100, other}, {held + 10, broken}},
       true},
      {"an unreadable one in front", {{front + 100, broken}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive(size, 'x');
    for (const auto& [at, bytes] : c.records) archive.replace(at, bytes.size(), bytes);
    archive.replace(end, EndRecordSize, EndRecord(0, 0, static_cast<uint32_t>(end)));
    StringBytes plain(archive);
    ASSERT_EQ(OtherReadableEndRecord(plain, end), c.readable);
    HeldTailBytes tail(archive, held);
    EXPECT_EQ(OtherReadableEndRecord(tail, end), c.readable);
    if (c.records.empty()) {
      // Nothing but the real record among the bytes in memory: the search reads no
      // byte behind them again, nor anything past the one view in front of them.
      for (uint64_t at : tail.starts) EXPECT_TRUE(at == front || at == held) << at;
    }
  }
}

TEST(Zip64LocatorBeforeTest, TwentyBytesInFront) {
  std::string locator = "PK\x06\x07" + std::string(16, '\0');
  StringBytes with(locator + EndRecord(0, 0, 0));
  EXPECT_TRUE(Zip64LocatorBefore(with, 20));
  StringBytes shifted(locator + "x" + EndRecord(0, 0, 0));
  EXPECT_FALSE(Zip64LocatorBefore(shifted, 21)) << "19 bytes in front of the record";
  StringBytes close(EndRecord(0, 0, 0));
  EXPECT_FALSE(Zip64LocatorBefore(close, 0));
}

TEST(CommentWithinFileTest, UpToTheLastByte) {
  EXPECT_TRUE(CommentWithinFile(10, 5, 37));
  EXPECT_TRUE(CommentWithinFile(10, 5, 100));
  EXPECT_FALSE(CommentWithinFile(10, 5, 36));
  EXPECT_TRUE(CommentWithinFile(0, 0, 22));
}

TEST(OtherReadableEndRecordTest, RecordsLibzipCouldTake) {
  // Each case: the bytes in front of the real end record, which stands last with a
  // directory of size 0 at its own position.
  const std::string central = "PK\x01\x02" + std::string(42, '\0');
  struct Case {
    const char* name;
    std::string front;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"nothing else", std::string(30, 'x'), false},
      {"an empty archive's end record", "xx" + EndRecord(0, 0, 0), true},
      {"a nested archive's records point elsewhere", "xx" + EndRecord(1, 46, 0), false},
      {"a hidden directory at its offset", central + EndRecord(1, 46, 0), true},
      {"counts differ", central + EndRecord(1, 46, 0).replace(8, 2, "\x02\x00"s), false},
      {"a disk number", "xx" + EndRecord(0, 0, 0, "", 1), false},
      {"directory beyond the record", central + EndRecord(1, 47, 0), false},
      {"its comment runs past the file", "xx" + EndRecord(0, 0, 0).replace(20, 2, "\xff\xff"s),
       false},
      {"behind a ZIP64 locator, whatever its fields",
       "PK\x06\x07" + std::string(16, '\0') + EndRecord(9, 99, 99, "", 3), true},
      {"cut short in front of the real one", "PK\x05\x06", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = c.front + EndRecord(0, 0, static_cast<uint32_t>(c.front.size()));
    StringBytes b(archive);
    EXPECT_EQ(OtherReadableEndRecord(b, c.front.size()), c.readable);
  }
  // Beyond the last 65,577 bytes of the file no reader looks.
  std::string far = "xx" + EndRecord(0, 0, 0);
  // The record at 2 starts exactly EndRecordAndLocatorSearchSpan bytes before the end with this
  // gap.
  std::string gap(EndRecordAndLocatorSearchSpan - 2 * EndRecordSize, 'y');
  std::string archive = far + gap + EndRecord(0, 0, 0);
  StringBytes inside(archive);
  EXPECT_TRUE(OtherReadableEndRecord(inside, far.size() + gap.size()));
  archive = far + gap + "y" + EndRecord(0, 0, 0);
  StringBytes outside(archive);
  EXPECT_FALSE(OtherReadableEndRecord(outside, far.size() + gap.size() + 1));
}

std::string Sub(uint16_t id, const std::string& data, std::optional<uint16_t> size = {}) {
  ZipBuilder z;
  z.Put16(id);
  z.Put16(size.value_or(static_cast<uint16_t>(data.size())));
  return z.Bytes() + data;
}

TEST(ShownExtraTextTest, SpansReadersShow) {
  struct Case {
    const char* name;
    std::string extra;
    std::vector<ExtraTextSpan> spans;
  };
  const std::string zipit =
      "ZPIT\x05"
      "ABCDE"
      "TYPECREA";  // 5 + 5 + 8 = 18 bytes
  const std::string vms =
      "VMSV"
      "12345678"
      "VERS";
  // dZip, type and creator, 24 more bytes, the name's length at 32 and its room of 31 bytes.
  auto smartZip = [](int length) {
    std::string s = "dZipTYPECREA" + std::string(20, 'f') + static_cast<char>(length);
    return s + std::string(31, 'n');
  };
  const std::vector<Case> cases = {
      {"none", "", {}},
      {"unicode comment",
       Sub(0x6375,
           "\x01"
           "CRC!"
           "text"),
       {{9, 4}}},
      {"unicode comment without text",
       Sub(0x6375,
           "\x01"
           "CRC!"),
       {}},
      {"unicode comment after a timestamp",
       Sub(0x5455,
           "\x01"
           "abcd") +
           Sub(0x6375,
               "\x01"
               "CRC!x"),
       {{18, 1}}},
      {"unicode comment cut by the extra field's end",
       Sub(0x6375,
           "\x01"
           "CRC!ab",
           200),
       {{9, 2}}},
      {"two unicode comments",
       Sub(0x6375,
           "\x01"
           "CRC!a") +
           Sub(0x6375,
               "\x01"
               "CRC!bc"),
       {{9, 1}, {19, 2}}},
      {"QDOS subtype", Sub(0xFB4A, "SUBTYPE"), {{4, 4}}},
      {"short QDOS", Sub(0xFB4A, "SU"), {{4, 2}}},
      {"ZipIt long name", Sub(0x2605, zipit), {{9, 5}}},
      {"ZipIt short form", Sub(0x2705, zipit), {{9, 5}}},
      {"ZipIt one byte short", Sub(0x2605, zipit.substr(0, 17)), {}},
      {"ZipIt without its tag", Sub(0x2605, "ZPIX" + zipit.substr(4)), {}},
      {"VMS version", Sub(0x4D49, vms), {{16, 4}}},
      {"VMS version one byte short", Sub(0x4D49, vms.substr(0, 15)), {}},
      {"VMS without its tag", Sub(0x4D49, "VMSX" + vms.substr(4)), {}},
      {"SmartZip long name", Sub(0x4D63, smartZip(5)), {{37, 5}}},
      {"SmartZip name of the whole room", Sub(0x4D63, smartZip(31)), {{37, 31}}},
      {"SmartZip length past the room", Sub(0x4D63, smartZip(200)), {{37, 31}}},
      {"SmartZip empty name", Sub(0x4D63, smartZip(0)), {}},
      {"SmartZip one byte short", Sub(0x4D63, smartZip(5).substr(0, 63)), {}},
      {"SmartZip one byte long", Sub(0x4D63, smartZip(5) + "x"), {}},
      {"SmartZip without its tag", Sub(0x4D63, "dZiq" + smartZip(5).substr(4)), {}},
      {"other subfields", Sub(0x0001, std::string(16, '\x1b')) + Sub(0x7875, "\x1b["), {}},
      // Runs of subfields with one header: each subfield is still taken on its own.
      {"a run of one-byte QDOS subfields",
       Sub(0xFB4A, "a") + Sub(0xFB4A, "b") + Sub(0xFB4A, "c"),
       {{4, 1}, {9, 1}, {14, 1}}},
      {"a run broken by a size",
       Sub(0xFB4A, "a") + Sub(0xFB4A, "ab") + Sub(0xFB4A, "c"),
       {{4, 1}, {9, 2}, {15, 1}}},
      {"a run broken by an ID",
       Sub(0xFB4A, "a") + Sub(0x0001, "b") + Sub(0xFB4A, "c"),
       {{4, 1}, {14, 1}}},
      {"a run whose last subfield is cut by the field's end",
       Sub(0xFB4A, "ab") + Sub(0xFB4A, "ab") + Sub(0xFB4A, "ab").substr(0, 5),
       {{4, 2}, {10, 2}, {16, 1}}},
      {"a run of ZipIt subfields, each judged by its data",
       Sub(0x2605, zipit) + Sub(0x2605, "ZPIX" + zipit.substr(4)) + Sub(0x2605, zipit),
       {{9, 5}, {53, 5}}},
      {"a subfield header cut short",
       Sub(0x6375,
           "\x01"
           "CRC!a") +
           "\x75\x63\x05",
       {{9, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        ShownExtraText(std::span(reinterpret_cast<const uint8_t*>(c.extra.data()), c.extra.size())),
        c.spans);
  }
}

// The spans and Unicode Path names of `extra` (offsets from its first byte), each subfield
// taken apart on its own, in file order: the readers' rules written out one subfield at a time.
struct TextsOneByOne {
  std::vector<ExtraTextSpan> spans;
  std::vector<ExtraTextSpan> names;
};

TextsOneByOne ShownOneSubfieldAtATime(const std::string& extra) {
  TextsOneByOne found;
  auto byte = [&](size_t at) { return static_cast<uint8_t>(extra[at]); };
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const uint16_t id = static_cast<uint16_t>(byte(at) | byte(at + 1) << 8);
    const size_t declared = byte(at + 2) | byte(at + 3) << 8;
    const size_t dataAt = at + 4;
    const size_t size = std::min(declared, extra.size() - dataAt);
    const std::string data = extra.substr(dataAt, size);
    auto add = [&](size_t from, size_t length) {
      if (length > 0) {
        found.spans.push_back(
            {static_cast<uint32_t>(dataAt + from), static_cast<uint16_t>(length)});
      }
    };
    if (id == 0x6375 && size > 5) add(5, size - 5);
    if (id == 0xFB4A) add(0, std::min<size_t>(4, size));
    if ((id == 0x2605 || id == 0x2705) && size >= 5 && data.starts_with("ZPIT") &&
        size >= byte(dataAt + 4) + 13u) {
      add(5, byte(dataAt + 4));
    }
    if (id == 0x4D49 && size >= 16 && data.starts_with("VMSV")) add(12, 4);
    if (id == 0x4D63 && size == 64 && data.starts_with("dZip")) {
      add(33, std::min<size_t>(byte(dataAt + 32), 31));
    }
    if (id == 0x7075 && size > 5) {
      found.names.push_back({static_cast<uint32_t>(dataAt + 5), static_cast<uint16_t>(size - 5)});
    }
    at = dataAt + size;
  }
  return found;
}

// Subfields are taken in runs of one header: over random fields of long runs, runs broken by
// a byte of a header, subfields whose data decide their text, and fields cut anywhere, the
// spans and names found are those found one subfield at a time.
TEST(ShownExtraTextTest, RunsFindWhatOneSubfieldAtATimeFinds) {
  std::mt19937_64 random(33);
  auto randomBytes = [&](size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += static_cast<char>(random() % 4 == 0 ? 0x1b : random());
    return s;
  };
  // One subfield, its data of `size` bytes: tagged as its ID asks for, or nearly so.
  auto subfield = [&](uint16_t id, size_t size) {
    std::string data = randomBytes(size);
    const char* tag = id == 0x2605 || id == 0x2705 ? "ZPIT"
                      : id == 0x4D49               ? "VMSV"
                      : id == 0x4D63               ? "dZip"
                                                   : nullptr;
    if (tag != nullptr && random() % 4 != 0)
      data.replace(0, std::min<size_t>(4, size), tag, std::min<size_t>(4, size));
    if (id == 0x2605 && size >= 5) data[4] = static_cast<char>(random() % (size + 2));
    return Sub(id, data);
  };
  const uint16_t ids[] = {0xFB4A, 0x6375, 0x2605, 0x2705, 0x4D49, 0x4D63, 0x7075, 0x0001, 0x5455};
  size_t spansSeen = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string extra;
    const int runs = 1 + static_cast<int>(random() % 6);
    for (int r = 0; r < runs; ++r) {
      const uint16_t id = ids[random() % std::size(ids)];
      const size_t size = id == 0x4D63 && random() % 2 == 0   ? 64
                          : id == 0x4D49 && random() % 2 == 0 ? 16 + random() % 3
                                                              : random() % 20;
      const size_t count = 1 + random() % (random() % 3 == 0 ? 40 : 3);
      for (size_t k = 0; k < count; ++k) {
        std::string one = subfield(id, size);
        // Now and then a subfield whose header differs from its run's in one byte.
        if (random() % 16 == 0) one[random() % 4] ^= static_cast<char>(1 + random() % 255);
        extra += one;
      }
    }
    if (random() % 3 == 0) extra.resize(random() % (extra.size() + 1));
    SCOPED_TRACE(round);
    const TextsOneByOne expected = ShownOneSubfieldAtATime(extra);
    TextsOneByOne got;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(extra.data()),
                                         extra.size());
    ForEachShownText(
        bytes,
        [&](uint32_t offset, uint16_t length) {
          got.spans.push_back({offset, length});
        },
        [&](std::span<const uint8_t> name) {
          got.names.push_back({static_cast<uint32_t>(name.data() - bytes.data()),
                               static_cast<uint16_t>(name.size())});
        });
    ASSERT_EQ(got.spans, expected.spans);
    ASSERT_EQ(got.names, expected.names);
    spansSeen += expected.spans.size();
  }
  // The rounds are not all empty.
  EXPECT_GT(spansSeen, 10000u);
}

TEST(UnicodePathHoldsEscTest, TheTextBehindVersionAndCrc) {
  struct Case {
    const char* name;
    std::string extra;
    bool esc;
  };
  const std::vector<Case> cases = {
      {"none", "", false},
      {"a plain name",
       Sub(0x7075,
           "\x01"
           "CRC!readme.txt"),
       false},
      {"ESC in the name",
       Sub(0x7075,
           "\x01"
           "CRC!a\x1b[2Jb"),
       true},
      {"ESC at its last byte",
       Sub(0x7075,
           "\x01"
           "CRC!a\x1b"),
       true},
      {"ESC only in the CRC",
       Sub(0x7075,
           "\x01"
           "\x1b\x1b\x1b\x1bname"),
       false},
      {"behind another subfield",
       Sub(0x5455,
           "\x01"
           "abcd") +
           Sub(0x7075,
               "\x01"
               "CRC!\x1b[m"),
       true},
      {"cut by the extra field's end",
       Sub(0x7075,
           "\x01"
           "CRC!ab\x1b",
           300),
       true},
      {"ESC in a comment subfield is text, not a name",
       Sub(0x6375,
           "\x01"
           "CRC!\x1b[m"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnicodePathHoldsEsc(
                  std::span(reinterpret_cast<const uint8_t*>(c.extra.data()), c.extra.size())),
              c.esc);
  }
}

}  // namespace
}  // namespace pelmorix::testing

namespace pelmorix {
namespace {

// The search for end-record signatures passes blocks free of one at once, and searches short
// spans by the last byte: a signature at any place (a block's first or last start, across
// two blocks, in the last bytes a block cannot cover), beside near misses that share its
// first bytes or its last ones, is found where a search start by start finds it, in short
// spans and long.
TEST(NextEndSignatureTest, FindsWhatASearchStartByStartFinds) {
  const uint8_t signature[] = {0x50, 0x4B, 0x05, 0x06};
  std::mt19937 random(7);
  auto check = [&](size_t size, size_t at, bool nearMisses = true) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    // Near misses everywhere: "PK\5" and "PK\6" with a random byte behind, and "K\5\6"
    // and "\5\6" behind random bytes.
    for (size_t i = 0; nearMisses && i + 4 <= size; i += 9) {
      const uint8_t misses[4][4] = {{0x50, 0x4B, 0x05, bytes[i + 3]},
                                    {0x50, 0x4B, 0x06, bytes[i + 3]},
                                    {bytes[i], 0x4B, 0x05, 0x06},
                                    {0x50, bytes[i + 1], 0x05, 0x06}};
      std::memcpy(&bytes[i], misses[i / 9 % 4], 4);
    }
    std::memcpy(&bytes[at], signature, sizeof signature);
    for (size_t from : {size_t{0}, size_t{1}, at, at + 1}) {
      size_t expected = bytes.size();
      for (size_t i = from; i + 4 <= bytes.size(); ++i) {
        if (std::memcmp(&bytes[i], signature, 4) == 0) {
          expected = i;
          break;
        }
      }
      SCOPED_TRACE(::testing::Message() << "size " << size << ", at " << at << ", from " << from);
      EXPECT_EQ(NextEndSignature(bytes, from), expected);
    }
  };
  for (size_t size : {3u, 4u, 63u, 64u, 65u, 66u, 67u, 68u, 128u, 129u, 130u, 200u}) {
    for (size_t at = 0; at + 4 <= size; ++at) check(size, at);
  }
  // Spans long enough to be searched in blocks: the signature at each block edge near the
  // start and near the end.
  for (size_t size : {4096u + 63, 4096u + 64, 4096u + 65, 4096u + 67, 4096u + 127, 4096u + 128,
                      4096u + 129, 8192u + 130}) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{47}, size_t{62},
                      size_t{63}, size_t{64}, size_t{65}, size_t{127}, size_t{128}, size_t{129},
                      size_t{255}, size_t{256}, size / 2}) {
      check(size, at);
    }
    for (size_t at = size - 270; at + 4 <= size; ++at) check(size, at);
  }
  // Random bytes alone, where a block seldom holds a "PK" and the search passes it whole:
  // the signature at every place of the first blocks and of the last.
  for (size_t size : {4096u + 1, 4096u + 128, 8192u + 67}) {
    for (size_t at = 0; at < 300; ++at) check(size, at, false);
    for (size_t at = size - 300; at + 4 <= size; ++at) check(size, at, false);
  }
}

}  // namespace
}  // namespace pelmorix
