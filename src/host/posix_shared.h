// What the parts of the POSIX host share: the ending signals and holding them, and the
// wait for a descriptor that someone left non-blocking.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cerrno>

namespace pelmorix {

/// The signals that end a run, after the end of the run has put everything right.
inline constexpr int EndingSignals[3] = {SIGINT, SIGTERM, SIGHUP};

/// Holds the ending signals while what the end of the run reads is changed, or while the
/// run is ended.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : EndingSignals) sigaddset(&set, signal);
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

/// Waits until `fd` is ready for `events`, for a descriptor someone left non-blocking.
inline void WaitFor(int fd, short events) {
  struct pollfd ready = {fd, events, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace pelmorix
