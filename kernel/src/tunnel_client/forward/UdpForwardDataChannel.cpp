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
      m_link(forward ? forward->tunnel() : nullptr, packet::kUdp, channelId, std::move(encryptor),
             firstGrant) {
    JX_ASSERT(m_forward, "kernel/src/tunnel_client/forward/UdpForwardDataChannel");
    onReceived = [this](Binary& data) { _onReceived(data); };
    onSent = [this](int bytes) { _onSent(bytes); };
    onClosed = [this] { _onClosed(); };
    m_link.onAbort = [this] { abort(); };
    m_link.onNodeClosed = [this] { close(); };
    m_link.onData = [this](const uint8_t* data, int length) { _toEndpoint(data, length); };
    m_link.onCredit = [this](int64_t credit) { _onCredit(credit); };
    // The first datagrams go out before the node has granted anything: we lend them to ourselves.
    m_link.open(static_cast<uint16_t>(m_forward->port()), kInitialCredit);
    recv(kInitialCredit);
}

UdpForwardDataChannel::~UdpForwardDataChannel() {
    m_forward->detach(m_channelId, this);
}

void UdpForwardDataChannel::deliver(const packet::View& packet) {
    m_link.deliver(packet);
}

void UdpForwardDataChannel::_toEndpoint(const uint8_t* data, int length) {
    // A datagram the shared socket cannot queue is lost as UDP may lose it; its bytes are granted
    // again, or every such loss would shrink the node's window for good.
    if (!sendTo(Binary(data, length)) && state() == State::Open)
        _onSent(length);
}

void UdpForwardDataChannel::_onCredit(int64_t credit) {
    if (credit > 0)
        recv(static_cast<int>(std::min<int64_t>(credit, INT_MAX)));
}

void UdpForwardDataChannel::resume() {
    m_link.flush();
}

void UdpForwardDataChannel::_onReceived(Binary& data) {
    // Bytes the node never sees are never granted back: without returning them the channel would
    // starve after a stall of the tunnel.
    if (!m_link.outbox()->datagram(data.data(), data.length()))
        recv(data.length());
}

void UdpForwardDataChannel::_onSent(int bytes) {
    m_link.consumed(bytes);
}

void UdpForwardDataChannel::_onClosed() {
    m_forward->detach(m_channelId, this);
    // Still waiting for room: the forward keeps the open, grants and close until the tunnel takes them.
    if (std::unique_ptr<ChannelOutbox> waiting = m_link.finish(true))
        m_forward->keepOutbox(std::move(waiting));
}

}  // namespace tunnel
