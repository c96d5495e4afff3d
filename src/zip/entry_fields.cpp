#include "zip/entry_fields.h"

#include <algorithm>
#include <cstring>

namespace pelmorix {

void TakeName(std::span<const uint8_t> name, EntryFields& fields) {
  fields.Name = name.data();
  fields.NameLength = static_cast<uint16_t>(name.size());
  fields.NameAscii = std::all_of(name.begin(), name.end(), [](uint8_t b) { return b < 0x80; });
}

bool EntryFieldsAgree(const EntryFields& local, const EntryFields& central) {
  uint16_t ignored = UncomparedFlags(central);
  if (!local.NameAscii) ignored &= ~uint16_t{1 << 11};
  return local.VersionNeeded <= central.VersionNeeded && local.Method == central.Method &&
         local.Time == central.Time && local.Date == central.Date && local.Crc == central.Crc &&
         local.CompressedSize == central.CompressedSize &&
         local.UncompressedSize == central.UncompressedSize &&
         local.NameLength == central.NameLength &&
         (local.NameLength == 0 || std::memcmp(local.Name, central.Name, local.NameLength) == 0) &&
         (local.Flags & ~ignored) == (central.Flags & ~ignored);
}

bool HeadersAgree(const RecordView& l, const uint8_t* localName, const RecordView& c,
                  const uint8_t* centralName) {
  const uint16_t nameLength = l[LocalHeader::FileNameLength];
  // Mostly the blocks are equal byte for byte, and the names too.
  if (l[LocalHeader::VersionNeededToExtract] <= c[CentralHeader::VersionNeededToExtract] &&
      std::memcmp(l.At(LocalHeader::GeneralPurposeBitFlag.Offset),
                  c.At(CentralHeader::GeneralPurposeBitFlag.Offset), ComparedBlockSize) == 0) {
    return std::memcmp(localName, centralName, nameLength) == 0;
  }
  if (nameLength != c[CentralHeader::FileNameLength]) return false;
  EntryFields lf = SharedFields<LocalHeader>(l), cf = SharedFields<CentralHeader>(c);
  TakeName(std::span<const uint8_t>(localName, nameLength), lf);
  TakeName(std::span<const uint8_t>(centralName, nameLength), cf);
  return EntryFieldsAgree(lf, cf);
}

}  // namespace pelmorix
