#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/Fault.h"
#include "node/NodeConfig.h"

namespace testbed {

class EventLoop;
class Registry;
class Session;

// The reference edge node: serves the node's half of the tunnel control protocol on one or more control
// ports ("nodes") that share one registry of tokens and tunnels, so a tunnel created on one node can be
// attached on another. cut(i) makes node i fail (its listener closes and its connections are reset)
// while its tunnels live on for the other nodes; setFault(i, ...) and kick(i) make it misbehave in the
// ways Fault lists. Runs its own loop thread; the public operations may be called from any thread, but
// not while start() or stop() runs.
class EdgeNode {
  public:
    explicit EdgeNode(EdgeNodeConfig config);
    ~EdgeNode();
    EdgeNode(const EdgeNode&) = delete;
    EdgeNode& operator=(const EdgeNode&) = delete;

    // Binds every node port and starts the loop thread; false (with a reason) when a port cannot be used.
    bool start(std::string* error = nullptr);
    void stop();
    // The bound control port of node i and its address as text (valid after start()).
    uint16_t port(int index) const;
    const std::string& host(int index) const;
    int nodeCount() const { return static_cast<int>(m_config.nodes.size()); }
    void cut(int index);
    // Switch a fault of node i on or off, switch all of its faults off, or reset its current connections
    // once (its listener stays). Each returns once the loop thread has applied it; connections of the
    // other nodes, and the tunnels, are untouched. Out-of-range indexes are ignored.
    void setFault(int index, Fault fault, bool on);
    void clearFaults(int index);
    void kick(int index);
    const NodeStats& stats() const { return m_stats; }

  private:
    class Listener;
    void _run();
    void _accept(int index, int fd);
    void _cut(int index);
    void _setFault(int index, Fault fault, bool on);
    void _kick(int index);
    // The sessions that arrived on node i.
    std::vector<Session*> _sessionsOf(int index) const;
    // Runs work on the loop thread and waits for it (directly when called there, or when not running).
    void _applyOnLoop(std::function<void()> work);
    void _housekeeping();
    // The loop's wait: short enough to release delayed bytes on time.
    int _waitMs() const;
    // Sessions may hold bytes for a time: a delay, or a Drip fault that was ever switched on.
    bool _timesOutput() const { return m_config.delayMs > 0 || m_dripped; }

    EdgeNodeConfig m_config;
    NodeStats m_stats;
    std::unique_ptr<EventLoop> m_loop;
    std::unique_ptr<Registry> m_registry;
    std::vector<std::unique_ptr<Listener>> m_listeners;
    // Sessions with the node they arrived on.
    std::vector<std::pair<int, std::unique_ptr<Session>>> m_sessions;
    std::vector<uint16_t> m_ports;
    std::vector<std::string> m_hosts;
    // Per node; sized once, since sessions point at their node's entry. Loop thread (or while stopped).
    std::vector<FaultSet> m_faults;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    int64_t m_lastHousekeeping = 0;  // loop thread
    bool m_dripped = false;          // loop thread
};

}  // namespace testbed
