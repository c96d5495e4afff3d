// Standard output as the program writes it: CR LF line ends, handed over to the host at every
// line end.
#pragma once

#include <string>
#include <string_view>

#include "host/host.h"

namespace pelmorix {

class Console {
 public:
  explicit Console(Host& host) : host_(host) {}
  /// Adds text with no line end.
  void Write(std::string_view text);
  /// Adds text and a CR LF, then hands everything over to the host.
  void Line(std::string_view text = {});
  /// Hands over whatever is waiting, and has the host pass on what it gathered: before a
  /// question and before a log entry. A failure ends the run with its result number.
  void Flush();

 private:
  void HandOver();
  Host& host_;
  std::string pending_;
};

}  // namespace pelmorix
