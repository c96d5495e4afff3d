// The operator's terminal on POSIX: single keys for the Abort/Retry question, and the
// terminal's mode put back afterwards, also by an end of the run that comes meanwhile.
#pragma once

namespace pelmorix {

/// Standard input as the source of the operator's keys.
class PosixTerminal {
 public:
  /// Where standard input is a terminal: keys one at a time without echo, and the keys
  /// typed before thrown away. Anything else is read as it is, each byte a key.
  void BeginKeys();
  /// Waits for one key and gives its byte, or -1 when no key can ever come.
  int ReadKey();
  /// Puts the terminal back the way BeginKeys found it.
  void EndKeys();
  /// Puts back a mode that BeginKeys changed and EndKeys has not restored yet. Safe in a
  /// signal handler.
  static void RestoreMode();

 private:
  bool terminal_ = false;  // standard input is a terminal in the mode BeginKeys set
};

}  // namespace pelmorix
