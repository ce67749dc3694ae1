#pragma once

#include <memory>
#include <unordered_set>
#include <vector>

#include "jx/net/IpAddress.h"
#include "jx/net/SocketAddress.h"

namespace jx::net {
class SocketEventSelector;
}

namespace tunnel {

class TunnelCore;

// The forwards of one kind (TcpForward or UdpForward) of one tunnel, one per local port, all on the
// client address, in the order they were added. Their channels are the tunnel core's, in the core's one
// table of the kind, so an id is unique among all forwards of the kind. Owns the forwards and destroys
// them last first; the selector and the core are borrowed and outlive it. Selector thread only.
template <typename Forward>
class ForwardList {
  public:
    ForwardList(jx::net::SocketEventSelector* selector, TunnelCore* core, jx::net::IpAddress clientAddress)
        : m_selector(selector), m_core(core), m_clientAddress(clientAddress) {}
    ~ForwardList() {
        while (!m_forwards.empty())
            m_forwards.pop_back();
    }
    ForwardList(const ForwardList&) = delete;
    ForwardList& operator=(const ForwardList&) = delete;

    // Null when a forward of this list already has the port, or its socket cannot be opened. Port 0
    // takes any free port.
    Forward* add(int port) {
        if (port < 0 || port > 65535)
            return nullptr;
        if (port != 0 && m_ports.count(port) != 0)
            return nullptr;
        auto forward = std::make_unique<Forward>(
            m_selector, m_core, jx::net::SocketAddress(m_clientAddress, static_cast<uint16_t>(port)));
        if (!forward->isValid())
            return nullptr;
        m_ports.insert(forward->port());
        m_forwards.push_back(std::move(forward));
        return m_forwards.back().get();
    }
    // Closes every forwarded socket; the forwards keep their ports. The core's reset comes first, so the
    // node hears nothing of it.
    void closeAll() {
        for (const auto& forward : m_forwards)
            forward->closeAll();
    }
    const std::vector<std::unique_ptr<Forward>>& forwards() const { return m_forwards; }

  private:
    jx::net::SocketEventSelector* m_selector;  // not owned
    TunnelCore* m_core;                        // not owned
    jx::net::IpAddress m_clientAddress;
    std::vector<std::unique_ptr<Forward>> m_forwards;
    // The ports the forwards listen on: a list of thousands of repeats is checked in linear time.
    std::unordered_set<int> m_ports;
};

}  // namespace tunnel
