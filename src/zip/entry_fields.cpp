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

}  // namespace pelmorix
