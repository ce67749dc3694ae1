#pragma once

// The relays a tunnel's CPU per byte is held against: haproxy in TCP mode and the benchmark's own minimal
// relay (protect-min-relay), each one process serving several targets.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace bench {

// One relay process listening on a free loopback port per target and relaying every connection there.
// Owns the process and, for haproxy, the configuration file it writes. Main thread only (see
// ChildProcess).
class AnchorRelay {
  public:
    // haproxy with one thread (as the library's event loop has), TCP mode, no logging.
    static std::unique_ptr<AnchorRelay> haproxy(const std::string& haproxyPath,
                                                const std::vector<uint16_t>& to);
    // protect-min-relay: one thread, epoll, 64 KiB reads.
    static std::unique_ptr<AnchorRelay> minimal(const std::string& relayPath,
                                                const std::vector<uint16_t>& to);
    ~AnchorRelay();
    AnchorRelay(const AnchorRelay&) = delete;
    AnchorRelay& operator=(const AnchorRelay&) = delete;

    // False when the program did not start or a port did not listen within 2 s.
    bool ok() const { return m_ok; }
    // The port that relays to the i-th target.
    uint16_t port(size_t i) const { return i < m_ports.size() ? m_ports[i] : 0; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }

  private:
    AnchorRelay() = default;
    void _start(const std::string& name, const std::vector<std::string>& argv);

    std::vector<uint16_t> m_ports;
    std::string m_config;  // a file of ours to remove, or empty
    std::unique_ptr<ChildProcess> m_process;
    bool m_ok = false;
};

}  // namespace bench
