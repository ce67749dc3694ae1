#include "AnchorRelay.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "LoopbackPorts.h"

namespace bench {

std::unique_ptr<AnchorRelay> AnchorRelay::haproxy(const std::string& haproxyPath,
                                                  const std::vector<uint16_t>& to) {
    std::unique_ptr<AnchorRelay> relay(new AnchorRelay);
    char pattern[] = "/tmp/protect-bench-haproxy-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        return relay;
    close(fd);
    relay->m_config = pattern;
    std::ofstream config(relay->m_config);
    // One thread and plain TCP relaying; generous time-outs so no measurement is cut short. The connections
    // stay well within the descriptors scripts/bench gives every program (the hard limit).
    config << "global\n    nbthread 1\n    maxconn 2048\n\n"
              "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 120s\n"
              "    timeout server 120s\n\n";
    for (size_t i = 0; i < to.size(); ++i) {
        relay->m_ports.push_back(freePort());
        config << "listen relay" << i << "\n    bind 127.0.0.1:" << relay->m_ports.back()
               << "\n    server target 127.0.0.1:" << to[i] << "\n\n";
    }
    config.close();
    if (config)
        relay->_start("haproxy", {haproxyPath, "-db", "-f", relay->m_config});
    return relay;
}

std::unique_ptr<AnchorRelay> AnchorRelay::minimal(const std::string& relayPath,
                                                  const std::vector<uint16_t>& to) {
    std::unique_ptr<AnchorRelay> relay(new AnchorRelay);
    std::vector<std::string> argv = {relayPath};
    for (uint16_t target : to) {
        relay->m_ports.push_back(freePort());
        argv.push_back(std::to_string(relay->m_ports.back()) + "=" + std::to_string(target));
    }
    relay->_start("protect-min-relay", argv);
    return relay;
}

AnchorRelay::~AnchorRelay() {
    m_process.reset();
    if (!m_config.empty())
        std::remove(m_config.c_str());
}

void AnchorRelay::_start(const std::string& name, const std::vector<std::string>& argv) {
    m_process = std::make_unique<ChildProcess>(name, argv, false);
    m_ok = m_process->started();
    for (uint16_t port : m_ports)
        m_ok = m_ok && port != 0 && waitForListener(port);
}

}  // namespace bench
