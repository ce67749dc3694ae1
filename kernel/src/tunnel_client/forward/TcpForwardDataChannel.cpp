#include "forward/TcpForwardDataChannel.h"

#include <climits>

#include "client/DataEncryptor.h"
#include "forward/ChannelOutbox.h"
#include "forward/ForwardTunnel.h"
#include "forward/TcpForward.h"
#include "jx/core/Assert.h"
#include "service/TunnelPacket.h"

namespace tunnel {

using jx::core::Binary;

TcpForwardDataChannel::TcpForwardDataChannel(jx::net::Socket* socket, jx::net::SocketEventSelector* selector,
                                             TcpForward* forward, uint16_t channelId,
                                             std::unique_ptr<DataEncryptor> encryptor, int firstGrant)
    : TcpChannel(socket, selector), m_forward(forward), m_channelId(channelId) {
    JX_ASSERT(m_forward, "kernel/src/tunnel_client/forward/TcpForwardDataChannel");
    m_outbox =
        std::make_unique<ChannelOutbox>(m_forward->tunnel(), packet::kTcp, channelId, std::move(encryptor));
    setReadSize(kReadSize);
    setFlushAtCycleEnd(true);
    onSent = [this](int bytes) { _onSent(bytes); };
    onClosed = [this] { _onClosed(); };
    onPeerEnded = [this] { _onApplicationEnded(); };
    setHalfOpenTime(kLingerMs);
    setCloseLinger(kLingerMs);
    m_outbox->open(static_cast<uint16_t>(m_forward->port()));
    m_outbox->window(firstGrant);
    // The first bytes go out before the node has granted anything: we lend them to ourselves.
    recv(kInitialCredit);
    m_debt.lend(kInitialCredit);
}

TcpForwardDataChannel::~TcpForwardDataChannel() {
    m_forward->detach(m_channelId, this);
}

bool TcpForwardDataChannel::isBlocked() const {
    return m_outbox && m_outbox->isBlocked();
}

void TcpForwardDataChannel::deliver(const packet::View& packet) {
    if (!m_outbox)
        return;  // closed; the close went to the forward's keeping
    switch (packet.type) {
        case packet::kOpenReply: {
            const std::optional<uint8_t> result = packet.openResult();
            if (m_connected || !result)
                return;
            if (*result == 0) {
                _abort();
            } else {
                m_connected = true;
            }
            break;
        }
        case packet::kClose:
            if (!m_connected)
                return;
            m_connected = false;
            shutdown();  // what is queued for the application is still written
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

void TcpForwardDataChannel::_onData(const packet::View& packet) {
    const int length = packet.payloadLength();
    if (length == 0)
        return;
    const DataEncryptor* encryptor = m_outbox->encryptor();
    if (!encryptor) {
        // Queued: the data messages of one read from the node reach the application in one send.
        write(packet.payload(), length);
        return;
    }
    Binary plain;
    if (!encryptor->decrypt(plain, Binary(packet.payload(), length), packet.sequence)) {
        _abort();
        return;
    }
    if (!plain.isEmpty())
        write(plain);
}

void TcpForwardDataChannel::_onWindow(int32_t grant) {
    const int64_t credit = m_debt.settle(grant);
    if (isBlocked()) {
        // Back-pressure: the socket is not read while the tunnel cannot take more.
        m_heldCredit += credit;
    } else if (credit > 0) {
        recv(static_cast<int>(credit));
    }
}

void TcpForwardDataChannel::resume() {
    if (!m_outbox || !m_outbox->flush())
        return;
    if (m_heldCredit > 0)
        recv(static_cast<int>(std::min<int64_t>(m_heldCredit, INT_MAX)));
    m_heldCredit = 0;
}

void TcpForwardDataChannel::onBytesReceived(const uint8_t* data, int length) {
    m_outbox->data(data, length);
}

void TcpForwardDataChannel::_onSent(int bytes) {
    if (m_closeSent)
        return;  // the node takes no grants after our close
    m_written += bytes;
    if (m_written < kWindowStep)
        return;
    m_outbox->window(m_written);
    m_written = 0;
}

void TcpForwardDataChannel::_onApplicationEnded() {
    // Still connected: the node's data sent before it sees the close is written until the linger ends.
    m_closeSent = true;
    m_outbox->close();
}

void TcpForwardDataChannel::_onClosed() {
    m_connected = false;
    m_forward->detach(m_channelId, this);
    if (!m_closeSent)
        m_outbox->close();
    // Still waiting for room: the forward keeps the rest and the close until the tunnel takes them.
    if (m_outbox->isBlocked())
        m_forward->keepOutbox(std::move(m_outbox));
    m_outbox.reset();
}

void TcpForwardDataChannel::_abort() {
    disconnect();
}

}  // namespace tunnel
