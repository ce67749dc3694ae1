#include "tunnel_client/forward/TcpForward.h"

#include <algorithm>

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
    const uint16_t id = pickChannelId([this](uint16_t candidate) { return _isUsed(candidate); });
    std::unique_ptr<DataEncryptor> encryptor = makeChannelEncryptor(m_keyText, m_tunnel->tunnelId());
    auto channel = std::make_unique<TcpForwardDataChannel>(socket, selector, this, id, std::move(encryptor),
                                                           m_firstGrant);
    channel->setKeepCapacity(kKeptCapacity, kKeptCapacity);
    channel->setIdleTimeout(kIdleTimeoutMs);
    m_channels[id] = channel.get();
    return channel;
}

bool TcpForward::_isUsed(uint16_t channelId) const {
    if (m_channels.count(channelId) != 0)
        return true;
    return std::any_of(m_outboxes.begin(), m_outboxes.end(),
                       [channelId](const auto& outbox) { return outbox->channelId() == channelId; });
}

void TcpForward::deliver(const packet::View& packet) {
    if (!packet.hasChannel)
        return;
    const auto found = m_channels.find(packet.channel);
    if (found != m_channels.end())
        found->second->deliver(packet);
}

void TcpForward::closeAll() {
    // A reset rather than an orderly end: the streams were cut short and the application must see it.
    for (const auto& entry : m_channels)
        entry.second->disconnect();
    m_server->closeAll();
    m_channels.clear();
    m_outboxes.clear();
}

void TcpForward::resumeBlocked() {
    // Ends of closed channels first: they are older than anything a live channel holds.
    for (auto it = m_outboxes.begin(); it != m_outboxes.end();) {
        if ((*it)->flush()) {
            it = m_outboxes.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<TcpForwardDataChannel*> channels;
    channels.reserve(m_channels.size());
    for (const auto& entry : m_channels) {
        if (entry.second->isBlocked())
            channels.push_back(entry.second);
    }
    for (TcpForwardDataChannel* channel : channels)
        channel->resume();
}

void TcpForward::detach(uint16_t channelId, const TcpForwardDataChannel* channel) {
    const auto found = m_channels.find(channelId);
    if (found != m_channels.end() && found->second == channel)
        m_channels.erase(found);
}

void TcpForward::keepOutbox(std::unique_ptr<ChannelOutbox> outbox) {
    m_outboxes.push_back(std::move(outbox));
}

}  // namespace tunnel
