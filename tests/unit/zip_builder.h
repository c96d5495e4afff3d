// Writes ZIP records byte by byte, so that a test's fixture shows exactly what it holds. By
// default the records agree as readers compare them: each central header describes the next
// local header, and the end record describes the central headers written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmorix::testing {

/// Fields of a local file header; the lengths default to those of the given strings.
struct LocalFields {
  std::string name = "A.TXT";
  std::string extra;
  std::string data = "data";
  uint16_t flags = 0;
  std::optional<uint32_t> compressedSize;
  std::optional<uint16_t> nameLength;
  std::optional<uint16_t> extraLength;

  LocalFields& Name(std::string v) {
    name = std::move(v);
    return *this;
  }
  LocalFields& Extra(std::string v) {
    extra = std::move(v);
    return *this;
  }
  LocalFields& Data(std::string v) {
    data = std::move(v);
    return *this;
  }
  LocalFields& Flags(uint16_t v) {
    flags = v;
    return *this;
  }
  LocalFields& CompressedSize(uint32_t v) {
    compressedSize = v;
    return *this;
  }
};

/// Fields of a central directory file header; the lengths default to those of the strings.
struct CentralFields {
  std::string name = "A.TXT";
  std::string extra;
  std::string comment;
  uint8_t hostSystem = 0;  ///< 0 MS-DOS, 3 Unix
  uint32_t externalAttributes = 0x20;
  std::optional<uint32_t> localOffset;  ///< default: the next local header not yet described
  std::optional<uint16_t> nameLength;
  std::optional<uint16_t> extraLength;
  std::optional<uint16_t> commentLength;

  CentralFields& Name(std::string v) {
    name = std::move(v);
    return *this;
  }
  CentralFields& Extra(std::string v) {
    extra = std::move(v);
    return *this;
  }
  CentralFields& Comment(std::string v) {
    comment = std::move(v);
    return *this;
  }
  CentralFields& HostSystem(uint8_t v) {
    hostSystem = v;
    return *this;
  }
  CentralFields& Attributes(uint32_t v) {
    externalAttributes = v;
    return *this;
  }
  CentralFields& CommentLength(uint16_t v) {
    commentLength = v;
    return *this;
  }
  CentralFields& LocalOffset(uint32_t v) {
    localOffset = v;
    return *this;
  }
};

/// Fields of an end of central directory record.
struct EndFields {
  std::string comment;
  std::optional<uint16_t> totalEntries;  ///< default: the central headers written
  std::optional<uint16_t> commentLength;

  EndFields& Comment(std::string v) {
    comment = std::move(v);
    return *this;
  }
  EndFields& TotalEntries(uint16_t v) {
    totalEntries = v;
    return *this;
  }
};

class ZipBuilder {
 public:
  /// Offset of the next record.
  uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
  const std::string& Bytes() const { return bytes_; }

  /// Appends a local file header with its name, extra field and data; gives its offset.
  uint32_t Local(const LocalFields& f = {}) {
    uint32_t at = Size();
    locals_.push_back(at);
    Put32(0x04034B50);
    Put16(20);  // version needed
    Put16(f.flags);
    Put16(0);           // method: stored
    Put16(0x6000);      // time
    Put16(0x5A21);      // date
    Put32(0x12345678);  // crc
    Put32(f.compressedSize.value_or(static_cast<uint32_t>(f.data.size())));
    Put32(static_cast<uint32_t>(f.data.size()));
    Put16(f.nameLength.value_or(static_cast<uint16_t>(f.name.size())));
    Put16(f.extraLength.value_or(static_cast<uint16_t>(f.extra.size())));
    bytes_ += f.name;
    bytes_ += f.extra;
    bytes_ += f.data;
    return at;
  }

  /// Appends a central directory file header with its name, extra field and comment;
  /// gives its offset (the attribute field is at offset + 38).
  uint32_t Central(const CentralFields& f = {}) {
    uint32_t at = Size();
    if (centrals_++ == 0) firstCentral_ = at;
    uint32_t local = described_ < locals_.size() ? locals_[described_] : 0;
    ++described_;
    Put32(0x02014B50);
    bytes_ += static_cast<char>(20);  // version of the format
    bytes_ += static_cast<char>(f.hostSystem);
    Put16(20);  // version needed
    Put16(0);   // flags
    Put16(0);   // method
    Put16(0x6000);
    Put16(0x5A21);
    Put32(0x12345678);
    Put32(4);
    Put32(4);
    Put16(f.nameLength.value_or(static_cast<uint16_t>(f.name.size())));
    Put16(f.extraLength.value_or(static_cast<uint16_t>(f.extra.size())));
    Put16(f.commentLength.value_or(static_cast<uint16_t>(f.comment.size())));
    Put16(0);  // disk number start
    Put16(0);  // internal attributes
    Put32(f.externalAttributes);
    Put32(f.localOffset.value_or(local));
    bytes_ += f.name;
    bytes_ += f.extra;
    bytes_ += f.comment;
    return at;
  }

  /// Appends an end of central directory record and its comment; gives its offset.
  uint32_t End(const EndFields& f = {}) {
    uint32_t at = Size();
    Put32(0x06054B50);
    Put16(0);
    Put16(0);
    uint16_t entries = f.totalEntries.value_or(static_cast<uint16_t>(centrals_));
    uint32_t directory = centrals_ > 0 ? firstCentral_ : at;
    Put16(entries);
    Put16(entries);
    Put32(at - directory);  // size of the central directory
    Put32(directory);
    Put16(f.commentLength.value_or(static_cast<uint16_t>(f.comment.size())));
    bytes_ += f.comment;
    return at;
  }

  /// Appends any bytes.
  uint32_t Raw(std::string_view raw) {
    uint32_t at = Size();
    bytes_ += raw;
    return at;
  }

  void Put16(uint16_t v) {
    bytes_ += static_cast<char>(v & 0xFF);
    bytes_ += static_cast<char>(v >> 8);
  }
  void Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v & 0xFFFF));
    Put16(static_cast<uint16_t>(v >> 16));
  }

 private:
  std::string bytes_;
  std::vector<uint32_t> locals_;
  size_t described_ = 0;
  uint32_t centrals_ = 0;
  uint32_t firstCentral_ = 0;
};

/// The four bytes of a 32-bit field as they stand in an archive.
inline std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace pelmorix::testing
