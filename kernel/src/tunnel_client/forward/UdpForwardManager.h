#pragma once

#include "tunnel_client/forward/ForwardList.h"
#include "tunnel_client/forward/UdpForward.h"

namespace tunnel {

// The UDP forwards of a tunnel, as the tunnel and its client see them.
class IUdpForwardManager {
  public:
    virtual ~IUdpForwardManager() = default;
    // A new forward bound on the port (0: a free one); null when this manager already forwards the
    // port or the socket cannot be bound.
    virtual UdpForward* add(int port) = 0;
    // Ends every UDP channel's socket side; the core's reset comes first, so the node hears nothing.
    virtual void closeAll() = 0;
};

// The UDP forwards of one tunnel, one per local port, all bound on the client address. Selector thread
// only.
class UdpForwardManager : public IUdpForwardManager {
  public:
    // Selector and core are borrowed (neither may be null) and outlive the manager.
    UdpForwardManager(jx::net::SocketEventSelector* selector, TunnelCore* core,
                      jx::net::IpAddress clientAddress);
    ~UdpForwardManager() override = default;  // destroys the forwards, last first

    UdpForward* add(int port) override { return m_forwards.add(port); }
    void closeAll() override { m_forwards.closeAll(); }
    const std::vector<std::unique_ptr<UdpForward>>& forwards() const { return m_forwards.forwards(); }

  private:
    ForwardList<UdpForward> m_forwards;
};

}  // namespace tunnel
