#include "zip/headers.h"

namespace pelmorix {

bool HeadersAgreeFieldByField(const LocalHeaderView& local, const uint8_t* localName,
                              const CentralHeaderView& central, const uint8_t* centralName) {
  if (local.NameLength() != central.NameLength()) return false;
  return EntryFieldsAgree(local.Compared(localName), central.Compared(centralName));
}

}  // namespace pelmorix
