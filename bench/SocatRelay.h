#pragma once

// A socat relay, the baseline a forwarding path is compared with.
#include <memory>
#include <string>

#include "ChildProcess.h"

namespace bench {

// One socat process listening on a free loopback port and relaying every connection it accepts (in a
// process it forks for it) to `to`. Owns the process; main thread only (see ChildProcess).
class SocatRelay {
  public:
    SocatRelay(const std::string& socat, uint16_t to);
    // False when socat did not start or did not listen within 2 s.
    bool ok() const { return m_ok; }
    uint16_t port() const { return m_port; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }

  private:
    uint16_t m_port = 0;
    std::unique_ptr<ChildProcess> m_process;
    bool m_ok = false;
};

}  // namespace bench
