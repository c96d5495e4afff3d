#include "zip/headers.h"

#include <cstring>

namespace pelmorix {

bool HeadersAgree(const LocalHeaderView& local, const uint8_t* localName,
                  const CentralHeaderView& central, const uint8_t* centralName) {
  const RecordView& l = local.Record();
  const RecordView& c = central.Record();
  const uint16_t nameLength = local.NameLength();
  // Mostly the blocks are equal byte for byte, and the names too.
  if (l[LocalHeader::VersionNeededToExtract] <= c[CentralHeader::VersionNeededToExtract] &&
      std::memcmp(l.At(LocalHeader::GeneralPurposeBitFlag.Offset),
                  c.At(CentralHeader::GeneralPurposeBitFlag.Offset), ComparedBlockSize) == 0) {
    return std::memcmp(localName, centralName, nameLength) == 0;
  }
  if (nameLength != central.NameLength()) return false;
  return EntryFieldsAgree(local.Compared(localName), central.Compared(centralName));
}

}  // namespace pelmorix
