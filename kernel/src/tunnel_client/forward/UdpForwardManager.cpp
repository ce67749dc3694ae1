#include "tunnel_client/forward/UdpForwardManager.h"

#include "jx/core/Assert.h"

namespace tunnel {

UdpForwardManager::UdpForwardManager(jx::net::SocketEventSelector* selector, TunnelCore* core,
                                     jx::net::IpAddress clientAddress)
    : m_forwards(selector, core, clientAddress) {
    JX_ASSERT(selector, "kernel/src/tunnel_client/forward/UdpForwardManager");
    JX_ASSERT(core, "kernel/src/tunnel_client/forward/UdpForwardManager");
}

}  // namespace tunnel
