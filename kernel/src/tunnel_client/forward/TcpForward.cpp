#include "tunnel_client/forward/TcpForward.h"

#include "jx/core/Assert.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ChannelOutbox.h"
#include "tunnel_client/engine/ChannelSetup.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForwardDataChannel.h"
#include "tunnel_client/forward/tcp_channel/TcpChannelServer.h"

namespace tunnel {

TcpForward::TcpForward(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                       const jx::net::SocketAddress& listen, const jx::core::String& keyText,
                       ChannelTable<TcpForwardDataChannel>* channels)
    : m_tunnel(tunnel), m_keyText(keyText), m_port(listen.port()), m_channels(channels) {
    JX_ASSERT(m_tunnel, "kernel/src/tunnel_client/forward/TcpForward");
    JX_ASSERT(m_channels, "kernel/src/tunnel_client/forward/TcpForward");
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
    const uint16_t id = m_channels->pickId();
    if (id == 0)
        return nullptr;  // every id of the tunnel is taken
    std::unique_ptr<DataEncryptor> encryptor = makeChannelEncryptor(m_keyText, m_tunnel->tunnelId());
    auto channel = std::make_unique<TcpForwardDataChannel>(socket, selector, this, id, std::move(encryptor),
                                                           m_firstGrant);
    channel->setKeepCapacity(kKeptCapacity, kKeptCapacity);
    channel->setIdleTimeout(kIdleTimeoutMs);
    m_channels->add(id, channel.get());
    ++m_live;
    return channel;
}

void TcpForward::closeAll() {
    // A reset rather than an orderly end: the streams were cut short and the application must see it.
    // Channels that ended already (draining what the application still sends) are left to close as
    // they would.
    for (int i = 0; i < m_server->channelCount(); ++i) {
        auto* channel = static_cast<TcpForwardDataChannel*>(m_server->channelAt(i));
        if (m_channels->holds(channel->channelId(), channel))
            channel->disconnect();
    }
    m_server->closeAll();  // each channel leaves the table as it goes
}

void TcpForward::detach(uint16_t channelId, const TcpForwardDataChannel* channel) {
    if (m_channels->detach(channelId, channel))
        --m_live;
}

void TcpForward::keepOutbox(std::unique_ptr<ChannelOutbox> outbox) {
    m_channels->keepOutbox(std::move(outbox));
}

}  // namespace tunnel
