#include "tunnel_client/forward/UdpForwardDataChannel.h"

#include <algorithm>
#include <climits>

#include "jx/core/Assert.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/forward/ChannelOutbox.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/UdpForward.h"

namespace tunnel {

using jx::core::Binary;

UdpForwardDataChannel::UdpForwardDataChannel(jx::net::UdpSocketChannel* socketChannel,
                                             const jx::net::SocketAddress& endpoint, UdpForward* forward,
                                             uint16_t channelId, std::unique_ptr<DataEncryptor> encryptor,
                                             int firstGrant)
    : UdpChannel(socketChannel, endpoint),
      m_forward(forward),
      m_channelId(channelId),
      m_window(firstGrant, forward ? forward->tunnel()->windowBudget() : nullptr) {
    JX_ASSERT(m_forward, "kernel/src/tunnel_client/forward/UdpForwardDataChannel");
    m_outbox =
        std::make_unique<ChannelOutbox>(m_forward->tunnel(), packet::kUdp, channelId, std::move(encryptor));
    onReceived = [this](Binary& data) { _onReceived(data); };
    onSent = [this](int bytes) { _onSent(bytes); };
    onClosed = [this] { _onClosed(); };
    m_outbox->open(static_cast<uint16_t>(m_forward->port()));
    m_outbox->window(m_window.open());
    // The first datagrams go out before the node has granted anything: we lend them to ourselves.
    recv(kInitialCredit);
    m_debt.lend(kInitialCredit);
}

UdpForwardDataChannel::~UdpForwardDataChannel() {
    m_forward->detach(m_channelId, this);
}

bool UdpForwardDataChannel::isBlocked() const {
    return m_outbox && m_outbox->isBlocked();
}

void UdpForwardDataChannel::deliver(const packet::View& packet) {
    if (!m_outbox)
        return;  // closed; the close went to the forward's keeping
    switch (packet.type) {
        case packet::kOpenReply: {
            const std::optional<uint8_t> result = packet.openResult();
            if (m_connected || !result)
                return;
            if (*result == 0) {
                abort();
            } else {
                m_connected = true;
            }
            break;
        }
        case packet::kClose:
            if (!m_connected)
                return;
            m_connected = false;
            close();
            break;
        case packet::kData:
            if (m_connected && packet.hasPayload())
                _onData(packet);
            break;
        case packet::kWindow: {
            const std::optional<int32_t> grant = packet.grant();
            if (m_connected && grant)
                _onWindow(*grant);
            break;
        }
        default:
            break;
    }
}

void UdpForwardDataChannel::_onData(const packet::View& packet) {
    const DataEncryptor* encryptor = m_outbox->encryptor();
    if (!encryptor) {
        _toEndpoint(Binary(packet.payload(), packet.payloadLength()));
        return;
    }
    Binary plain;
    if (!encryptor->decrypt(plain, Binary(packet.payload(), packet.payloadLength()), packet.sequence)) {
        abort();
        return;
    }
    _toEndpoint(plain);
}

void UdpForwardDataChannel::_toEndpoint(const Binary& datagram) {
    if (const int64_t excess = m_window.received(datagram.length())) {
        // A node that ignores its window would fill the shared socket's queue without bound; the
        // tunnel's other channels go on. The close reaches the node on the next tick (_onClosed).
        m_forward->tunnel()->reportOverWindow(packet::kUdp, m_channelId, excess);
        m_connected = false;  // nothing more from the node is taken
        abort();
        return;
    }
    // A datagram the shared socket cannot queue is lost as UDP may lose it; its bytes are granted
    // again, or every such loss would shrink the node's window for good.
    if (!sendTo(datagram) && state() == State::Open)
        _onSent(datagram.length());
}

void UdpForwardDataChannel::_onWindow(int32_t grant) {
    const int64_t credit = m_debt.settle(grant);
    if (credit > 0)
        recv(static_cast<int>(std::min<int64_t>(credit, INT_MAX)));
}

void UdpForwardDataChannel::resume() {
    if (m_outbox)
        m_outbox->flush();
}

void UdpForwardDataChannel::_onReceived(Binary& data) {
    // Bytes the node never sees are never granted back: without returning them the channel would
    // starve after a stall of the tunnel.
    if (!m_outbox->datagram(data.data(), data.length()))
        recv(data.length());
}

void UdpForwardDataChannel::_onSent(int bytes) {
    if (const int32_t grant = m_window.consumed(bytes))
        m_outbox->window(grant);
}

void UdpForwardDataChannel::_onClosed() {
    m_connected = false;
    m_window.release();  // the tunnel's budget is for channels that still take data
    m_forward->detach(m_channelId, this);
    m_outbox->close();
    // Still waiting for room: the forward keeps the open, grants and close until the tunnel takes them.
    if (m_outbox->isBlocked())
        m_forward->keepOutbox(std::move(m_outbox));
    m_outbox.reset();
}

}  // namespace tunnel
