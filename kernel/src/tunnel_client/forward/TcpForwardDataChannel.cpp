#include "tunnel_client/forward/TcpForwardDataChannel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <climits>

#include "jx/core/Assert.h"
#include "tunnel_client/client/DataEncryptor.h"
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

TcpForwardDataChannel::TcpForwardDataChannel(jx::net::Socket* socket, jx::net::SocketEventSelector* selector,
                                             TcpForward* forward, uint16_t channelId,
                                             std::unique_ptr<DataEncryptor> encryptor, int firstGrant)
    : TcpChannel(socket, selector),
      m_forward(forward),
      m_channelId(channelId),
      m_link(forward ? forward->tunnel() : nullptr, packet::kTcp, channelId, std::move(encryptor),
             firstGrant) {
    JX_ASSERT(m_forward, "kernel/src/tunnel_client/forward/TcpForwardDataChannel");
    setReadSize(kReadSize);
    setFlushAtCycleEnd(true);
    onSent = [this](int bytes) { _onSent(bytes); };
    onClosed = [this] { _onClosed(); };
    onPeerEnded = [this] { _onApplicationEnded(); };
    m_link.onAbort = [this] { _abort(); };
    m_link.onNodeClosed = [this] { _onNodeClosed(); };
    m_link.onData = [this](const uint8_t* data, int length) {
        if (length > 0)
            _writeToApplication(data, length);
    };
    m_link.onCredit = [this](int64_t credit) { _onCredit(credit); };
    setHalfOpenTime(kLingerMs);
    setCloseLinger(kLingerMs);
    // The first bytes go out before the node has granted anything: we lend them to ourselves.
    m_link.open(static_cast<uint16_t>(m_forward->port()), kInitialCredit);
    m_link.receiveWindow().setBacklog([this] { return unreadInSystem(this->socket()); });
    recv(kInitialCredit);
}

TcpForwardDataChannel::~TcpForwardDataChannel() {
    m_forward->detach(m_channelId, this);
}

void TcpForwardDataChannel::deliver(const packet::View& packet) {
    // An empty piece of a stream carries nothing for the application.
    if (packet.type == packet::kData && packet.payloadLength() == 0)
        return;
    m_link.deliver(packet);
}

void TcpForwardDataChannel::_onNodeClosed() {
    unpark();    // the end goes out on a delivery of the selector
    shutdown();  // what is queued for the application is still written
}

void TcpForwardDataChannel::_writeToApplication(const uint8_t* data, int length) {
    // Queued: the data messages of one read from the node reach the application in one send.
    write(data, length);
    // A parked channel (the application ended its stream) needs the selector again to send it.
    if (isParked() && sendQueued() > 0)
        unpark();
}

void TcpForwardDataChannel::_onCredit(int64_t credit) {
    if (isBlocked()) {
        // Back-pressure: the socket is not read while the tunnel cannot take more.
        m_heldCredit += credit;
    } else if (credit > 0) {
        recv(static_cast<int>(credit));
    }
}

void TcpForwardDataChannel::resume() {
    if (!m_link.flush())
        return;
    if (m_heldCredit > 0)
        recv(static_cast<int>(std::min<int64_t>(m_heldCredit, INT_MAX)));
    m_heldCredit = 0;
}

void TcpForwardDataChannel::onBytesReceived(const uint8_t* data, int length) {
    m_link.outbox()->data(data, length);
}

void TcpForwardDataChannel::_onSent(int bytes) {
    if (m_closeSent) {
        park();  // once everything queued went out
        return;  // the node takes no grants after our close
    }
    m_link.consumed(bytes);
}

void TcpForwardDataChannel::_onApplicationEnded() {
    // Still connected: the node's data sent before it sees the close is written until the linger ends.
    // Waiting only for that, the channel leaves the selector while it has nothing to write.
    m_closeSent = true;
    m_link.outbox()->close();
    park();
}

void TcpForwardDataChannel::_onClosed() {
    m_forward->detach(m_channelId, this);
    // Still waiting for room: the forward keeps the rest and the close until the tunnel takes them.
    if (std::unique_ptr<ChannelOutbox> waiting = m_link.finish(!m_closeSent))
        m_forward->keepOutbox(std::move(waiting));
}

void TcpForwardDataChannel::_abort() {
    unpark();  // the reset goes out on a delivery of the selector
    disconnect();
}

}  // namespace tunnel
