#include "tunnel_client/forward/UdpForward.h"

#include "jx/core/Assert.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/forward/ChannelOutbox.h"
#include "tunnel_client/engine/ChannelSetup.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/UdpForwardDataChannel.h"
#include "tunnel_client/forward/udp_channel/UdpChannelServer.h"

namespace tunnel {

UdpForward::UdpForward(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                       const jx::net::SocketAddress& listen, const jx::core::String& keyText,
                       ChannelTable<UdpForwardDataChannel>* channels)
    : m_tunnel(tunnel), m_keyText(keyText), m_port(listen.port()), m_channels(channels) {
    JX_ASSERT(m_tunnel, "kernel/src/tunnel_client/forward/UdpForward");
    JX_ASSERT(m_channels, "kernel/src/tunnel_client/forward/UdpForward");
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
    m_server.reset();
}

bool UdpForward::isValid() const {
    return m_server->isValid();
}

std::unique_ptr<UdpChannel> UdpForward::_create(jx::net::UdpSocketChannel* socketChannel,
                                                const jx::net::SocketAddress& endpoint) {
    // Refused: the datagram is dropped, the endpoint's next one tries again.
    if (!m_tunnel->isReady())
        return nullptr;
    const uint16_t id = m_channels->pickId();
    if (id == 0)
        return nullptr;  // every id of the tunnel is taken
    auto channel = std::make_unique<UdpForwardDataChannel>(
        socketChannel, endpoint, this, id, makeChannelEncryptor(m_keyText, m_tunnel->tunnelId()),
        m_firstGrant);
    channel->setIdleTimeout(kIdleTimeoutMs);
    m_channels->add(id, channel.get());
    ++m_live;
    return channel;
}

void UdpForward::closeAll() {
    m_server->closeAll();  // each channel leaves the table as it goes
}

void UdpForward::detach(uint16_t channelId, const UdpForwardDataChannel* channel) {
    if (m_channels->detach(channelId, channel))
        --m_live;
}

void UdpForward::keepOutbox(std::unique_ptr<ChannelOutbox> outbox) {
    m_channels->keepOutbox(std::move(outbox));
}

}  // namespace tunnel
