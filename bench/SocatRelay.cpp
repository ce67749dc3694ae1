#include "SocatRelay.h"

#include <vector>

#include "LoopbackPorts.h"

namespace bench {

SocatRelay::SocatRelay(const std::string& socat, uint16_t to) : m_port(freePort()) {
    const std::string from =
        "TCP-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay,backlog=1024";
    const std::string dest = "TCP:127.0.0.1:" + std::to_string(to) + ",nodelay";
    m_process = std::make_unique<ChildProcess>("socat", std::vector<std::string>{socat, from, dest}, false);
    m_ok = m_port != 0 && m_process->started() && waitForListener(m_port);
}

}  // namespace bench
