#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "node/EventLoop.h"
#include "node/NodeConfig.h"
#include "node/Tunnel.h"

namespace testbed {

// The state every node of the testbed shares: the client tokens the service issued and the tunnels.
// Owns the tunnels; the config is borrowed from the EdgeNode. Loop thread only.
class Registry {
  public:
    Registry(EventLoop* loop, const EdgeNodeConfig* config, NodeStats* stats);

    int64_t now() const;
    NodeStats* stats() const { return m_stats; }
    bool isKnownToken(const std::string& token) const;
    Tunnel* create(const std::string& token, int64_t targetId);
    Tunnel* find(const std::string& id);
    // Random lower-case hex, for zero ids and tunnel ids.
    std::string newId();
    // Runs the tunnels' timers and drops tunnels no connection has carried for a long time.
    void tick();

  private:
    EventLoop* m_loop;
    const EdgeNodeConfig* m_config;
    NodeStats* m_stats;  // not owned
    std::map<std::string, std::unique_ptr<Tunnel>> m_tunnels;
    std::mt19937_64 m_random;
};

}  // namespace testbed
