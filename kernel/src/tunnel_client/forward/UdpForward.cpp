#include "tunnel_client/forward/UdpForward.h"

#include "jx/core/Assert.h"
#include "tunnel_client/engine/TunnelCore.h"
#include "tunnel_client/forward/UdpForwardDataChannel.h"
#include "tunnel_client/forward/udp_channel/UdpChannelServer.h"

namespace tunnel {

UdpForward::UdpForward(jx::net::SocketEventSelector* selector, TunnelCore* core,
                       const jx::net::SocketAddress& listen)
    : m_core(core), m_port(listen.port()) {
    JX_ASSERT(m_core, "kernel/src/tunnel_client/forward/UdpForward");
    m_server = std::make_unique<UdpChannelServer>(selector, listen, kMaxChannels);
    if (m_server->isValid())
        m_port = m_server->localAddress().port();
    m_server->setFactory(
        [this](jx::net::UdpSocketChannel* socketChannel, const jx::net::SocketAddress& endpoint) {
            return _create(socketChannel, endpoint);
        });
}

UdpForward::~UdpForward() {
    closeAll();
    // Goes before the members do: the channels it owns point back to this forward, and m_channels,
    // declared later, would otherwise be destroyed ahead of them.
    m_server.reset();
}

void UdpForward::setFirstGrant(int bytes) {
    m_core->setFirstGrant(bytes);
}

bool UdpForward::isValid() const {
    return m_server->isValid();
}

std::unique_ptr<UdpChannel> UdpForward::_create(jx::net::UdpSocketChannel* socketChannel,
                                                const jx::net::SocketAddress& endpoint) {
    // Refused: the datagram is dropped, the endpoint's next one tries again.
    if (!m_core->isReady())
        return nullptr;
    auto channel = std::make_unique<UdpForwardDataChannel>(socketChannel, endpoint, m_core);
    channel->setIdleTimeout(kIdleTimeoutMs);
    if (!channel->open(static_cast<uint16_t>(m_port)))
        return nullptr;  // every id of the tunnel is taken
    return channel;
}

void UdpForward::closeAll() {
    m_server->closeAll();
}

int UdpForward::channelCount() const {
    return m_server->channelCount();
}

}  // namespace tunnel
