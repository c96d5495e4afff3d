// Standard output as the program writes it: CR LF line ends, handed over at every line end.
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
  /// Hands over whatever is waiting; a failure ends the run with its result number.
  void Flush();

 private:
  Host& host_;
  std::string pending_;
};

}  // namespace pelmorix
