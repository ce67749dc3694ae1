#include "tunnel_client/forward/UdpForward.h"

#include "jx/core/Assert.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/forward/ChannelOutbox.h"
#include "tunnel_client/forward/ChannelSetup.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/UdpForwardDataChannel.h"
#include "tunnel_client/forward/udp_channel/UdpChannelServer.h"

namespace tunnel {

UdpForward::UdpForward(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                       const jx::net::SocketAddress& listen, const jx::core::String& keyText)
    : m_tunnel(tunnel), m_keyText(keyText), m_port(listen.port()) {
    JX_ASSERT(m_tunnel, "kernel/src/tunnel_client/forward/UdpForward");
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
    const uint16_t id = m_channels.pickId();
    auto channel = std::make_unique<UdpForwardDataChannel>(
        socketChannel, endpoint, this, id, makeChannelEncryptor(m_keyText, m_tunnel->tunnelId()),
        m_firstGrant);
    channel->setIdleTimeout(kIdleTimeoutMs);
    m_channels.add(id, channel.get());
    return channel;
}

void UdpForward::deliver(const packet::View& packet) {
    m_channels.deliver(packet);
}

void UdpForward::closeAll() {
    m_server->closeAll();
    m_channels.clear();
}

void UdpForward::resumeBlocked() {
    m_channels.resumeBlocked();
}

void UdpForward::detach(uint16_t channelId, const UdpForwardDataChannel* channel) {
    m_channels.detach(channelId, channel);
}

void UdpForward::keepOutbox(std::unique_ptr<ChannelOutbox> outbox) {
    m_channels.keepOutbox(std::move(outbox));
}

}  // namespace tunnel
