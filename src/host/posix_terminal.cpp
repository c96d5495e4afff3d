#include "host/posix_terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "host/posix_shared.h"

namespace pelmorix {
namespace {

// The mode to put back, kept where a signal handler can reach it; the program changes it
// only with the ending signals held.
struct termios savedMode = {};
volatile sig_atomic_t modeChanged = 0;

int ReadByte() {
  for (;;) {
    unsigned char key;
    ssize_t n = ::read(STDIN_FILENO, &key, 1);
    if (n == 1) return key;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitFor(STDIN_FILENO, POLLIN);
      continue;
    }
    return -1;
  }
}

// Drops the rest of a terminal's escape sequence; its bytes come in one burst.
void SkipEscapeSequence() {
  auto next = [] {
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    unsigned char c;
    if (::poll(&ready, 1, 30) != 1 || ::read(STDIN_FILENO, &c, 1) != 1) return -1;
    return static_cast<int>(c);
  };
  int c = next();
  if (c == '[') {
    c = next();
    if (c == '[') {
      next();  // the Linux console's F1 to F5: ESC [ [ A to ESC [ [ E
      return;
    }
    while (c >= 0x20 && c < 0x40) c = next();  // parameters, intermediates, final byte
  } else if (c == 'O') {
    next();
  }
}

}  // namespace

void PosixTerminal::BeginKeys() {
  struct termios saved;
  terminal_ = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (!terminal_) return;
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  {
    // A signal during the question must not leave the operator's terminal without echo.
    SignalsHeld held;
    savedMode = saved;
    modeChanged = 1;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  ::tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed before the question do not answer it
}

int PosixTerminal::ReadKey() {
  int key = ReadByte();
  // A cursor or function key sends ESC and a sequence that may end in A or R (Up is
  // ESC [ A): the whole sequence is one key that does not answer.
  if (key == 0x1B && terminal_) SkipEscapeSequence();
  return key;
}

void PosixTerminal::EndKeys() {
  if (!terminal_) return;
  {
    SignalsHeld held;
    RestoreMode();
  }
  terminal_ = false;
}

void PosixTerminal::RestoreMode() {
  if (modeChanged) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    modeChanged = 0;
  }
}

}  // namespace pelmorix
