#pragma once

#include <memory>
#include <unordered_set>
#include <vector>

#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "jx/net/SocketAddress.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ChannelTable.h"

namespace jx::net {
class SocketEventSelector;
}

namespace tunnel {

class ForwardTunnel;

// The forwards of one kind (TcpForward or UdpForward) of one tunnel, one per local port, all on the
// client address, in the order they were added, and the one table of their channels: the node names a
// channel by kind and id alone, so the forwards draw their ids from it and every packet goes through it
// to exactly one channel. Owns the forwards and destroys them last first, then the table; the selector
// and the tunnel are borrowed and outlive it. Selector thread only.
template <typename Forward>
class ForwardList {
  public:
    using Channels = ChannelTable<typename Forward::DataChannel>;

    ForwardList(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                jx::net::IpAddress clientAddress, const jx::core::String& keyText)
        : m_selector(selector), m_tunnel(tunnel), m_clientAddress(clientAddress), m_keyText(keyText) {}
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
            m_selector, m_tunnel, jx::net::SocketAddress(m_clientAddress, static_cast<uint16_t>(port)),
            m_keyText, &m_channels);
        if (!forward->isValid())
            return nullptr;
        m_ports.insert(forward->port());
        m_forwards.push_back(std::move(forward));
        return m_forwards.back().get();
    }
    // A packet of the forwards' kind goes to the one channel with its id, whichever forward holds it.
    void deliver(const packet::View& packet) { m_channels.deliver(packet); }
    // Ends every forwarded connection without telling the node, and drops what closed channels still
    // hold back; the forwards keep their ports.
    void closeAll() {
        for (const auto& forward : m_forwards)
            forward->closeAll();
        m_channels.clear();
    }
    // The tunnel has room again: flush what channels hold back.
    void resumeBlocked() { m_channels.resumeBlocked(); }
    const std::vector<std::unique_ptr<Forward>>& forwards() const { return m_forwards; }

  private:
    jx::net::SocketEventSelector* m_selector;  // not owned
    ForwardTunnel* m_tunnel;                   // not owned
    jx::net::IpAddress m_clientAddress;
    jx::core::String m_keyText;
    Channels m_channels;  // before the forwards: their channels leave it as they are destroyed
    std::vector<std::unique_ptr<Forward>> m_forwards;
    // The ports the forwards listen on: a list of thousands of repeats is checked in linear time.
    std::unordered_set<int> m_ports;
};

}  // namespace tunnel
