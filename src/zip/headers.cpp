#include "zip/headers.h"

#include "zip/short_bytes.h"

namespace pelmorix {

bool HeadersAgree(const LocalHeaderView& local, const uint8_t* localName,
                  const CentralHeaderView& central, const uint8_t* centralName) {
  const RecordView& l = local.Record();
  const RecordView& c = central.Record();
  const uint16_t nameLength = local.NameLength();
  // Mostly the blocks are equal byte for byte, and the names too.
  if (l[LocalHeader::VersionNeededToExtract] <= c[CentralHeader::VersionNeededToExtract] &&
      SameBytes(l.At(LocalHeader::GeneralPurposeBitFlag.Offset),
                c.At(CentralHeader::GeneralPurposeBitFlag.Offset), ComparedBlockSize)) {
    return SameBytes(localName, centralName, nameLength);
  }
  if (nameLength != central.NameLength()) return false;
  return EntryFieldsAgree(local.Compared(localName), central.Compared(centralName));
}

}  // namespace pelmorix
