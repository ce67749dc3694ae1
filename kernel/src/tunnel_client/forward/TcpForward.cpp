#include "tunnel_client/forward/TcpForward.h"

#include "jx/core/Assert.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ChannelOutbox.h"
#include "tunnel_client/forward/ChannelSetup.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForwardDataChannel.h"
#include "tunnel_client/forward/tcp_channel/TcpChannelServer.h"

namespace tunnel {

TcpForward::TcpForward(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                       const jx::net::SocketAddress& listen, const jx::core::String& keyText)
    : m_tunnel(tunnel), m_keyText(keyText), m_port(listen.port()) {
    JX_ASSERT(m_tunnel, "kernel/src/tunnel_client/forward/TcpForward");
    m_server = std::make_unique<jx::net::TcpChannelServer>(selector, listen, kMaxChannels);
    if (m_server->isValid())
        m_port = m_server->localAddress().port();
    m_server->setFactory(
        [this](jx::net::Socket* socket, jx::net::SocketEventSelector* sel) { return _accept(socket, sel); });
}

TcpForward::~TcpForward() {
    closeAll();
    m_server.reset();
}

bool TcpForward::isValid() const {
    return m_server->isValid();
}

std::unique_ptr<jx::net::TcpChannel> TcpForward::_accept(jx::net::Socket* socket,
                                                         jx::net::SocketEventSelector* selector) {
    socket->setNoDelay(true);
    // Refused: the server closes the socket at once.
    if (!m_tunnel->takesConnections())
        return nullptr;
    const uint16_t id = m_channels.pickId();
    std::unique_ptr<DataEncryptor> encryptor = makeChannelEncryptor(m_keyText, m_tunnel->tunnelId());
    auto channel = std::make_unique<TcpForwardDataChannel>(socket, selector, this, id, std::move(encryptor),
                                                           m_firstGrant);
    channel->setKeepCapacity(kKeptCapacity, kKeptCapacity);
    channel->setIdleTimeout(kIdleTimeoutMs);
    m_channels.add(id, channel.get());
    return channel;
}

void TcpForward::deliver(const packet::View& packet) {
    m_channels.deliver(packet);
}

void TcpForward::closeAll() {
    // A reset rather than an orderly end: the streams were cut short and the application must see it.
    m_channels.forEachLive([](TcpForwardDataChannel* channel) { channel->disconnect(); });
    m_server->closeAll();
    m_channels.clear();
}

void TcpForward::resumeBlocked() {
    m_channels.resumeBlocked();
}

void TcpForward::detach(uint16_t channelId, const TcpForwardDataChannel* channel) {
    m_channels.detach(channelId, channel);
}

void TcpForward::keepOutbox(std::unique_ptr<ChannelOutbox> outbox) {
    m_channels.keepOutbox(std::move(outbox));
}

}  // namespace tunnel
