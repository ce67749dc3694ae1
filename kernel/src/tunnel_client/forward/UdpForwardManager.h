#pragma once

#include "tunnel_client/forward/ForwardList.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/UdpForward.h"
#include "tunnel_client/forward/UdpForwardDataChannel.h"  // the table delivers to its channels

namespace tunnel {

// The UDP forwards of one tunnel, one per local port, all bound on the client address, and the table of
// their channels, as the tunnel sees them. Selector thread only.
class UdpForwardManager : public IUdpForwardManager {
  public:
    // Selector and tunnel are borrowed (neither may be null) and outlive the manager.
    UdpForwardManager(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                      jx::net::IpAddress clientAddress, const jx::core::String& keyText);
    ~UdpForwardManager() override = default;  // destroys the forwards, last first

    UdpForward* add(int port) override { return m_forwards.add(port); }
    void deliver(const packet::View& packet) override { m_forwards.deliver(packet); }
    void closeAll() override { m_forwards.closeAll(); }
    void resumeBlocked() override { m_forwards.resumeBlocked(); }

    const std::vector<std::unique_ptr<UdpForward>>& forwards() const { return m_forwards.forwards(); }

  private:
    ForwardList<UdpForward> m_forwards;
};

}  // namespace tunnel
