#include "tunnel_client/forward/TcpForwardDataChannel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <climits>

#include "jx/core/Assert.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ChannelOutbox.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForward.h"

namespace tunnel {

namespace {

// Bytes written to the socket that the application has not read yet, as far as the system tells: what
// waits in our send queue unsent because the application's receive buffer is full. What that buffer
// holds is not seen, but it only grows while the application reads.
int64_t unreadInSystem(const jx::net::Socket& socket) {
    int queued = 0;
    if (!socket.isValid() || ioctl(socket.handle(), SIOCOUTQNSD, &queued) != 0)
        return 0;
    return queued;
}

}  // namespace

using jx::core::Binary;

TcpForwardDataChannel::TcpForwardDataChannel(jx::net::Socket* socket, jx::net::SocketEventSelector* selector,
                                             TcpForward* forward, uint16_t channelId,
                                             std::unique_ptr<DataEncryptor> encryptor, int firstGrant)
    : TcpChannel(socket, selector),
      m_forward(forward),
      m_channelId(channelId),
      m_window(firstGrant, forward ? forward->tunnel()->windowBudget() : nullptr) {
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
    m_outbox->window(m_window.open());
    m_window.setBacklog([this] { return unreadInSystem(this->socket()); });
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
            unpark();    // the end goes out on a delivery of the selector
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
        if (const int64_t excess = m_window.received(length)) {
            _overWindow(excess);
            return;
        }
        _writeToApplication(packet.payload(), length);
        return;
    }
    Binary plain;
    if (!encryptor->decrypt(plain, Binary(packet.payload(), length), packet.sequence)) {
        _abort();
        return;
    }
    // Grants count the bytes the application gets, so the window is checked on the deciphered ones.
    if (const int64_t excess = m_window.received(plain.length())) {
        _overWindow(excess);
        return;
    }
    if (!plain.isEmpty())
        _writeToApplication(plain.data(), plain.length());
}

void TcpForwardDataChannel::_writeToApplication(const uint8_t* data, int length) {
    // Queued: the data messages of one read from the node reach the application in one send.
    write(data, length);
    // A parked channel (the application ended its stream) needs the selector again to send it.
    if (isParked() && sendQueued() > 0)
        unpark();
}

void TcpForwardDataChannel::_overWindow(int64_t excess) {
    // A node that ignores its window would make us queue without bound; the tunnel's other channels
    // go on. The close reaches the node from _onClosed, once the reset has ended the connection.
    m_forward->tunnel()->reportOverWindow(packet::kTcp, m_channelId, excess);
    m_connected = false;  // nothing more from the node is taken
    _abort();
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
    if (m_closeSent) {
        park();  // once everything queued went out
        return;  // the node takes no grants after our close
    }
    const int32_t grant = m_window.consumed(bytes);
    if (grant > 0)
        m_outbox->window(grant);
}

void TcpForwardDataChannel::_onApplicationEnded() {
    // Still connected: the node's data sent before it sees the close is written until the linger ends.
    // Waiting only for that, the channel leaves the selector while it has nothing to write.
    m_closeSent = true;
    m_outbox->close();
    park();
}

void TcpForwardDataChannel::_onClosed() {
    m_connected = false;
    m_window.release();  // the tunnel's budget is for channels that still take data
    m_forward->detach(m_channelId, this);
    if (!m_closeSent)
        m_outbox->close();
    // Still waiting for room: the forward keeps the rest and the close until the tunnel takes them.
    if (m_outbox->isBlocked())
        m_forward->keepOutbox(std::move(m_outbox));
    m_outbox.reset();
}

void TcpForwardDataChannel::_abort() {
    unpark();  // the reset goes out on a delivery of the selector
    disconnect();
}

}  // namespace tunnel
