#pragma once

#include <signal.h>

namespace jx::core {

// Blocks SIGPIPE for the calling thread while it lives; a SIGPIPE raised meanwhile (a write to a pipe
// or socket without reader) is taken and discarded before the old signal mask comes back, so such a
// write fails with EPIPE instead of ending the process.
class SigPipeGuard {
  public:
    SigPipeGuard();
    ~SigPipeGuard();
    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

  private:
    sigset_t m_oldMask;
    bool m_wasPending = false;
    bool m_blocked = false;
};

}  // namespace jx::core
