#include "tunnel_client/forward/UdpForward.h"

#include <algorithm>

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
    const uint16_t id = pickChannelId([this](uint16_t candidate) { return _isUsed(candidate); });
    auto channel = std::make_unique<UdpForwardDataChannel>(
        socketChannel, endpoint, this, id, makeChannelEncryptor(m_keyText, m_tunnel->tunnelId()),
        m_firstGrant);
    channel->setIdleTimeout(kIdleTimeoutMs);
    m_channels[id] = channel.get();
    return channel;
}

bool UdpForward::_isUsed(uint16_t channelId) const {
    if (m_channels.count(channelId) != 0)
        return true;
    return std::any_of(m_outboxes.begin(), m_outboxes.end(),
                       [channelId](const auto& outbox) { return outbox->channelId() == channelId; });
}

void UdpForward::deliver(const packet::View& packet) {
    if (!packet.hasChannel)
        return;
    const auto found = m_channels.find(packet.channel);
    if (found != m_channels.end())
        found->second->deliver(packet);
}

void UdpForward::closeAll() {
    m_server->closeAll();
    m_channels.clear();
    m_outboxes.clear();
}

void UdpForward::resumeBlocked() {
    // Ends of ended channels first: they are older than anything a live channel holds.
    for (auto it = m_outboxes.begin(); it != m_outboxes.end();) {
        if ((*it)->flush()) {
            it = m_outboxes.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<UdpForwardDataChannel*> channels;
    channels.reserve(m_channels.size());
    for (const auto& entry : m_channels) {
        if (entry.second->isBlocked())
            channels.push_back(entry.second);
    }
    for (UdpForwardDataChannel* channel : channels)
        channel->resume();
}

void UdpForward::detach(uint16_t channelId, const UdpForwardDataChannel* channel) {
    const auto found = m_channels.find(channelId);
    if (found != m_channels.end() && found->second == channel)
        m_channels.erase(found);
}

void UdpForward::keepOutbox(std::unique_ptr<ChannelOutbox> outbox) {
    m_outboxes.push_back(std::move(outbox));
}

}  // namespace tunnel
