#pragma once

#include <memory>
#include <vector>

#include "forward/ForwardTunnel.h"
#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "service/TunnelPacket.h"

namespace jx::net {
class SocketEventSelector;
}

namespace tunnel {

class UdpForward;

// The UDP forwards of one tunnel, one per local port, all bound on the client address. Owns the
// forwards; selector and tunnel are borrowed and outlive it. Selector thread only.
class UdpForwardManager : public IUdpForwardManager {
  public:
    UdpForwardManager(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                      jx::net::IpAddress clientAddress, const jx::core::String& keyText);
    ~UdpForwardManager() override;  // destroys the forwards, last first

    UdpForward* add(int port) override;
    void deliver(const packet::View& packet) override;
    void closeAll() override;
    void resumeBlocked() override;

    const std::vector<std::unique_ptr<UdpForward>>& forwards() const { return m_forwards; }

  private:
    jx::net::SocketEventSelector* m_selector;  // not owned
    std::vector<std::unique_ptr<UdpForward>> m_forwards;
    ForwardTunnel* m_tunnel;  // not owned
    jx::net::IpAddress m_clientAddress;
    jx::core::String m_keyText;
};

}  // namespace tunnel
