#include "host/console.h"

namespace pelmorix {

void Console::Write(std::string_view text) { pending_.append(text); }

void Console::Line(std::string_view text) {
  pending_.append(text);
  pending_.append("\r\n");
  HandOver();
}

void Console::Flush() {
  HandOver();
  uint16_t result = host_.FlushOutput();
  if (result != 0) host_.Exit(result);
}

void Console::HandOver() {
  if (pending_.empty()) return;
  uint16_t result = host_.WriteOutput(pending_);
  pending_.clear();
  if (result != 0) host_.Exit(result);
}

}  // namespace pelmorix
