#include "tunnel_client/forward/TcpForward.h"

#include "jx/core/Assert.h"
#include "tunnel_client/engine/TunnelCore.h"
#include "tunnel_client/forward/TcpForwardDataChannel.h"
#include "tunnel_client/forward/tcp_channel/TcpChannelServer.h"

namespace tunnel {

TcpForward::TcpForward(jx::net::SocketEventSelector* selector, TunnelCore* core,
                       const jx::net::SocketAddress& listen)
    : m_core(core), m_port(listen.port()) {
    JX_ASSERT(m_core, "kernel/src/tunnel_client/forward/TcpForward");
    m_server = std::make_unique<jx::net::TcpChannelServer>(selector, listen, kMaxChannels);
    if (m_server->isValid())
        m_port = m_server->localAddress().port();
    m_server->setFactory(
        [this](jx::net::Socket* socket, jx::net::SocketEventSelector* sel) { return _accept(socket, sel); });
}

TcpForward::~TcpForward() {
    closeAll();
    // The server destroys its channels while m_channels still exists, because their destructors
    // call detach(). By member order alone the map would be gone first.
    m_server.reset();
}

void TcpForward::setFirstGrant(int bytes) {
    m_core->setFirstGrant(bytes);
}

bool TcpForward::isValid() const {
    return m_server->isValid();
}

std::unique_ptr<jx::net::TcpChannel> TcpForward::_accept(jx::net::Socket* socket,
                                                         jx::net::SocketEventSelector* selector) {
    socket->setNoDelay(true);
    // Refused: the server closes the socket at once.
    if (!m_core->takesConnections())
        return nullptr;
    auto channel = std::make_unique<TcpForwardDataChannel>(socket, selector, m_core);
    channel->setKeepCapacity(kKeptCapacity, kKeptCapacity);
    channel->setIdleTimeout(kIdleTimeoutMs);
    if (!channel->open(static_cast<uint16_t>(m_port)))
        return nullptr;  // every id of the tunnel is taken
    return channel;
}

void TcpForward::closeAll() {
    // A reset rather than an orderly end: the streams were cut short and the application must see it.
    for (int i = 0; i < m_server->channelCount(); ++i) {
        auto* channel = static_cast<TcpForwardDataChannel*>(m_server->channelAt(i));
        if (channel->isLive())
            channel->disconnect();
    }
    m_server->closeAll();
}

int TcpForward::channelCount() const {
    int live = 0;
    for (int i = 0; i < m_server->channelCount(); ++i) {
        if (static_cast<TcpForwardDataChannel*>(m_server->channelAt(i))->isLive())
            ++live;
    }
    return live;
}

}  // namespace tunnel
