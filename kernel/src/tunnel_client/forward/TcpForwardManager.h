#pragma once

#include <memory>
#include <vector>

#include "jx/core/Binary.h"
#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "service/TunnelPacket.h"

namespace jx::net {
class SocketEventSelector;
}

namespace tunnel {

class ForwardTunnel;
class TcpForward;

// The TCP forwards of one tunnel, one per local port, all listening on the client address.
// Selector thread only.
class TcpForwardManager {
  public:
    // Selector and tunnel are borrowed and outlive the manager.
    TcpForwardManager(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                      jx::net::IpAddress clientAddress, const jx::core::String& keyText);
    virtual ~TcpForwardManager();  // destroys the forwards, last first

    // Null when this manager already forwards the port or listening fails.
    TcpForward* add(int port);
    // Offers a kind-2 packet to every forward.
    void deliver(const packet::View& packet);
    // Closes every forwarded connection abortively; the forwards keep listening.
    void closeAll();
    // The tunnel has room again: flush what channels hold back.
    void resumeBlocked();

    const std::vector<std::unique_ptr<TcpForward>>& forwards() const { return m_forwards; }

  private:
    jx::net::SocketEventSelector* m_selector;  // not owned
    std::vector<std::unique_ptr<TcpForward>> m_forwards;
    ForwardTunnel* m_tunnel;  // not owned
    jx::net::IpAddress m_clientAddress;
    jx::core::String m_keyText;
};

}  // namespace tunnel
