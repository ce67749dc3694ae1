#include "tunnel_client/forward/UdpForwardManager.h"

#include "jx/core/Assert.h"

namespace tunnel {

UdpForwardManager::UdpForwardManager(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                                     jx::net::IpAddress clientAddress, const jx::core::String& keyText)
    : m_forwards(selector, tunnel, clientAddress, keyText) {
    JX_ASSERT(selector, "kernel/src/tunnel_client/forward/UdpForwardManager");
    JX_ASSERT(tunnel, "kernel/src/tunnel_client/forward/UdpForwardManager");
}

}  // namespace tunnel
