// The rules that tie the walked records to the archive readers find from the end record,
// and the extra-field text that readers show.
#include "zip/consistency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "rig.h"
#include "zip/extra_text.h"
#include "zip/guarded_bytes.h"
#include "zip/walker.h"
#include "zip_builder.h"

namespace pelmorix::testing {
namespace {

using namespace std::string_literals;

EntryFields Fields(const std::string& name = "A.TXT") {
  EntryFields f;
  f.VersionNeeded = 20;
  f.Method = 8;
  f.Time = 0x6000;
  f.Date = 0x5A21;
  f.Crc = 0x12345678;
  f.CompressedSize = 10;
  f.UncompressedSize = 20;
  DigestName(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), f);
  return f;
}

TEST(NameDigesterTest, PiecesOfAnySizeDigestAsTheWholeName) {
  std::vector<uint8_t> name;
  for (int i = 0; i < 21; ++i) name.push_back(static_cast<uint8_t>('A' + i));
  for (size_t length = 0; length <= name.size(); ++length) {
    const std::span<const uint8_t> whole(name.data(), length);
    NameDigester once;
    once.Add(whole);
    for (size_t cut = 0; cut <= length; ++cut) {
      NameDigester twice;
      twice.Add(whole.first(cut));
      twice.Add(whole.subspan(cut));
      EXPECT_EQ(twice.Digest(), once.Digest()) << length << " cut at " << cut;
    }
    NameDigester bytewise;
    for (uint8_t b : whole) bytewise.Add(std::span<const uint8_t>(&b, 1));
    EXPECT_EQ(bytewise.Digest(), once.Digest()) << length;
    EXPECT_TRUE(once.Ascii()) << length;
    // A name held whole, with bytes from 0x80 up behind it that may be loaded and masked
    // off; the buffer ends where the readable bytes do, for the sanitizer to catch a load
    // past them.
    for (size_t readable : {size_t{0}, length, length + 7, length + 8, size_t{16}}) {
      std::vector<uint8_t> heldWithMore(whole.begin(), whole.end());
      heldWithMore.resize(std::max(length, readable), 0xE9);
      const DigestedName held =
          DigestWholeName(std::span<const uint8_t>(heldWithMore.data(), length), readable);
      EXPECT_EQ(held.Digest, once.Digest()) << length << " with " << readable << " readable";
      EXPECT_TRUE(held.Ascii) << length << " with " << readable << " readable";
    }
    // A byte from 0x80 up anywhere, in a whole word or in the last one begun, and any
    // changed byte, show.
    for (size_t at = 0; at < length; ++at) {
      std::vector<uint8_t> other(whole.begin(), whole.end());
      other[at] = 0xE9;
      NameDigester changed;
      changed.Add(other);
      EXPECT_FALSE(changed.Ascii()) << length << " at " << at;
      EXPECT_NE(changed.Digest(), once.Digest()) << length << " at " << at;
      EXPECT_FALSE(DigestWholeName(other).Ascii) << length << " at " << at;
      EXPECT_EQ(DigestWholeName(other).Digest, changed.Digest()) << length << " at " << at;
      other.resize(std::max<size_t>(length, 16), 'A');
      const DigestedName held = DigestWholeName(std::span<const uint8_t>(other.data(), length), 16);
      EXPECT_FALSE(held.Ascii) << length << " at " << at << " with 16 readable";
      EXPECT_EQ(held.Digest, changed.Digest()) << length << " at " << at << " with 16 readable";
    }
  }
}

// The walk digests the fields of headers it takes straight from the read window from their
// bytes, and those of the others from their parsed fields: both must give one digest.
TEST(ComparedDigestTest, AHeadersBytesDigestAsItsFields) {
  std::mt19937_64 random(17);
  for (int i = 0; i < 4000; ++i) {
    uint8_t header[CentralHeaderSize];
    for (uint8_t& b : header) b = static_cast<uint8_t>(random());
    const bool central = i % 2 == 0;
    const uint32_t flagsAt = central ? CentralHeader::GeneralPurposeBitFlag.Offset
                                     : LocalHeader::GeneralPurposeBitFlag.Offset;
    // Deflate, where bits 1 and 2 are not compared, in half of them; bit 11 is compared only
    // under a name that is not plain ASCII.
    if (i % 4 < 2) header[flagsAt + 2] = 8, header[flagsAt + 3] = 0;
    std::string name(static_cast<size_t>(i % 21), 'N');
    if (i % 8 >= 4 && !name.empty()) name[name.size() / 2] = '\xe9';
    header[flagsAt + 20] = static_cast<uint8_t>(name.size());
    header[flagsAt + 21] = 0;
    const std::span<const uint8_t> nameBytes(reinterpret_cast<const uint8_t*>(name.data()),
                                             name.size());
    EntryFields fields = central ? SharedFields<CentralHeader>(RecordView(header))
                                 : SharedFields<LocalHeader>(RecordView(header));
    DigestName(nameBytes, fields);
    SCOPED_TRACE(i);
    EXPECT_EQ(BlockDigest(header + flagsAt, DigestWholeName(nameBytes)), ComparedDigest(fields));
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
    // The pairing keeps a digest of the local header, not its fields: it must judge alike.
    EntryPairing p;
    p.AddLocal(0, local);
    EXPECT_EQ(p.AddCentral(0, central), c.agree);
    EXPECT_EQ(p.Complete(), c.agree);
  }
}

TEST(EntryPairingTest, EveryLocalHeaderIsDescribedExactlyOnce) {
  EntryPairing p;
  p.AddLocal(0, Fields("A"));
  p.AddLocal(40, Fields("B"));
  EXPECT_FALSE(p.Complete()) << "nothing described yet";
  EXPECT_TRUE(p.AddCentral(40, Fields("B")));
  EXPECT_FALSE(p.Complete()) << "the header at 0 is not described";
  EXPECT_TRUE(p.AddCentral(0, Fields("A")));
  EXPECT_TRUE(p.Complete());
  EXPECT_FALSE(p.AddCentral(0, Fields("A"))) << "a second description of one local header";
  EXPECT_FALSE(p.Complete());
}

TEST(EntryPairingTest, CentralHeadersThatDescribeNothingOrDisagree) {
  {
    EntryPairing p;
    p.AddLocal(0, Fields());
    EXPECT_FALSE(p.AddCentral(1, Fields())) << "no local header at 1";
    EXPECT_TRUE(p.AddCentral(0, Fields()));
    EXPECT_FALSE(p.Complete()) << "a failed match stays";
  }
  {
    EntryPairing p;
    p.AddLocal(0, Fields("A"));
    EXPECT_FALSE(p.AddCentral(0, Fields("B")));
    EXPECT_FALSE(p.Complete());
  }
  {
    EntryPairing p;  // no entries at all
    EXPECT_TRUE(p.Complete());
  }
  {
    EntryPairing p;  // added out of order, as a walk from the directory would
    p.AddLocal(90, Fields("C"));
    p.AddLocal(10, Fields("A"));
    p.AddLocal(50, Fields("B"));
    EXPECT_TRUE(p.AddCentral(10, Fields("A")));
    EXPECT_TRUE(p.AddCentral(50, Fields("B")));
    EXPECT_TRUE(p.AddCentral(90, Fields("C")));
    EXPECT_TRUE(p.Complete());
  }
  {
    EntryPairing p;  // in order, then the header found last described a second time
    p.AddLocal(0, Fields("A"));
    p.AddLocal(40, Fields("B"));
    EXPECT_TRUE(p.AddCentral(0, Fields("A")));
    EXPECT_TRUE(p.AddCentral(40, Fields("B")));
    EXPECT_TRUE(p.Complete());
    EXPECT_FALSE(p.AddCentral(40, Fields("B")));
    EXPECT_FALSE(p.Complete());
  }
  // Two local headers at one position: neither is matched, whichever comes next in order.
  for (uint64_t twice : {uint64_t{40}, uint64_t{80}}) {
    EntryPairing p;
    p.AddLocal(0, Fields("A"));
    p.AddLocal(40, Fields("B"));
    p.AddLocal(80, Fields("B"));
    p.AddLocal(twice, Fields("B"));
    EXPECT_TRUE(p.AddCentral(0, Fields("A"))) << twice;
    EXPECT_EQ(p.AddCentral(40, Fields("B")), twice != 40) << twice;
    EXPECT_EQ(p.AddCentral(80, Fields("B")), twice != 80) << twice;
    EXPECT_FALSE(p.Complete()) << twice;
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
  // Two records near the start of the last ReaderSearchSpan bytes, in front of the real
  // one: the first points at a directory at offset 0 that is not there, so looking for it
  // reads far from the tail, into the window that held it; the second, a few bytes on, is
  // an empty archive's, which libzip reads.
  const std::string front(100000, 'x');
  const std::string unreadable = EndRecord(1, 46, 0);
  const size_t gap = ReaderSearchSpan - 1000 - 3 * EndRecordSize - 2;
  for (bool second : {true, false}) {
    SCOPED_TRACE(second);
    std::string archive = front + unreadable + "zz" +
                          (second ? EndRecord(0, 0, 0) : std::string(EndRecordSize, 'z')) +
                          std::string(gap, 'y');
    const uint64_t end = archive.size();
    archive += EndRecord(0, 0, static_cast<uint32_t>(end));
    ASSERT_EQ(archive.size() - ReaderSearchSpan, front.size() - 1000);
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
  // The file's last ReaderSearchSpan bytes, the last 200 of them in memory, as the
  // directory and end record are after the walk; the real end record ends the file.
  const std::string other = EndRecord(0, 0, 0);           // an empty archive's: readable
  const std::string broken = EndRecord(0, 0, 0, "", 1);  // on disk 1: not readable
  const size_t size = 200000;
  const size_t held = size - 200;
  const size_t end = size - EndRecordSize;
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::string>> records;  // at, bytes
    bool readable;
  };
  const size_t front = size - ReaderSearchSpan;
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
  // The record at 2 starts exactly ReaderSearchSpan bytes before the end with this gap.
  std::string gap(ReaderSearchSpan - 2 * EndRecordSize, 'y');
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
      {"other subfields", Sub(0x0001, std::string(16, '\x1b')) + Sub(0x7875, "\x1b["), {}},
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

}  // namespace
}  // namespace pelmorix::testing
