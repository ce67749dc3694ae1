#include "tunnel_client/forward/TcpForwardDataChannel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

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
    m_credit = kInitialCredit;
    _feed();
}

TcpForwardDataChannel::~TcpForwardDataChannel() {
    _releaseRoom();
    m_forward->detach(m_channelId, this);
}

void TcpForwardDataChannel::deliver(const packet::View& packet) {
    // An empty piece of a stream carries nothing for the application.
    if (packet.type == packet::kData && packet.payloadLength() == 0)
        return;
    m_link.deliver(packet);
}

void TcpForwardDataChannel::_onNodeClosed() {
    _releaseRoom();  // the shutdown below ends the reading
    unpark();        // the end goes out on a delivery of the selector
    shutdown();      // what is queued for the application is still written
}

void TcpForwardDataChannel::_writeToApplication(const uint8_t* data, int length) {
    // Queued: the data messages of one read from the node reach the application in one send.
    write(data, length);
    // A parked channel (the application ended its stream) needs the selector again to send it.
    if (isParked() && sendQueued() > 0)
        unpark();
}

void TcpForwardDataChannel::_onCredit(int64_t credit) {
    if (credit <= 0)
        return;
    m_credit += credit;
    _feed();
}

void TcpForwardDataChannel::resume() {
    if (!m_link.flush())
        return;
    m_waitsForRoom = false;
    _feed();
}

void TcpForwardDataChannel::_feed() {
    // Back-pressure: nothing more is read while the tunnel cannot take what waits.
    if (state() != State::STATE_OPEN || m_closeSent || m_link.isBlocked())
        return;
    const int64_t wanted = std::min<int64_t>(m_credit, m_readStep - m_socketCredit);
    if (wanted <= 0)
        return;
    ForwardTunnel* tunnel = m_forward->tunnel();
    const int64_t room = tunnel->reserveRead(wanted);
    if (room < wanted) {
        m_waitsForRoom = true;
        tunnel->noteBlocked();
    }
    if (room <= 0)
        return;
    if (!recv(static_cast<int>(room))) {
        tunnel->releaseRead(room);
        return;
    }
    m_socketCredit += room;
    m_credit -= room;
}

void TcpForwardDataChannel::_releaseRoom() {
    if (m_socketCredit > 0)
        m_forward->tunnel()->releaseRead(m_socketCredit);
    m_socketCredit = 0;
}

void TcpForwardDataChannel::onBytesReceived(const uint8_t* data, int length) {
    m_link.outbox()->data(data, length);
    // What was read is kept now (or waits in the outbox): its reservation is used up.
    m_socketCredit -= length;
    m_forward->tunnel()->releaseRead(length);
    if (m_socketCredit == 0 && m_readStep < kReadSize)
        m_readStep *= 2;
    _feed();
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
    _releaseRoom();
    m_link.outbox()->close();
    park();
}

void TcpForwardDataChannel::_onClosed() {
    _releaseRoom();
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
