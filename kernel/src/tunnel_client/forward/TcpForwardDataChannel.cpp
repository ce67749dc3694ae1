#include "tunnel_client/forward/TcpForwardDataChannel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <climits>

#include "jx/core/Timer.h"

namespace tunnel {

using jx::core::Timer;

TcpForwardDataChannel::TcpForwardDataChannel(jx::net::Socket* socket, jx::net::SocketEventSelector* selector,
                                             TunnelCore* core)
    : TcpChannel(socket, selector), m_core(core) {
    setReadSize(kReadSize);
    setFlushAtCycleEnd(true);
    onSent = [this](int bytes) { _onSent(bytes); };
    onClosed = [this] { _onClosed(); };
    onPeerEnded = [this] { _onApplicationEnded(); };
    setHalfOpenTime(kLingerMs);
    setCloseLinger(kLingerMs);
}

TcpForwardDataChannel::~TcpForwardDataChannel() {
    // Destroyed without a close (the tunnel's end): nothing goes to the node.
    if (m_channelId != 0)
        m_core->channelClosed(packet::kTcp, m_channelId, this, Timer::now());
}

bool TcpForwardDataChannel::open(uint16_t forwardPort) {
    m_channelId = m_core->openChannel(packet::kTcp, forwardPort, this, Timer::now());
    return m_channelId != 0;
}

void TcpForwardDataChannel::write(const uint8_t* data, int length) {
    // Queued: the data messages of one read from the node reach the application in one send.
    TcpChannel::write(data, length);
    // A parked channel (the application ended its stream) needs the selector again to send it.
    if (isParked() && sendQueued() > 0)
        unpark();
}

void TcpForwardDataChannel::allowRead(int64_t bytes) {
    recv(static_cast<int>(std::min<int64_t>(bytes, INT_MAX)));
}

int64_t TcpForwardDataChannel::withdrawRead(int64_t bytes) {
    return unrecv(static_cast<int>(std::min<int64_t>(bytes, INT_MAX)));
}

void TcpForwardDataChannel::end() {
    unpark();    // the end goes out on a delivery of the selector
    shutdown();  // what is queued for the application is still written
}

void TcpForwardDataChannel::abort() {
    unpark();  // the reset goes out on a delivery of the selector
    disconnect();
}

// Bytes written to the socket that the application has not read yet, as far as the system tells: what
// waits in our send queue unsent because the application's receive buffer is full. What that buffer holds
// is not seen, but it only grows while the application reads.
int64_t TcpForwardDataChannel::unread() const {
    int queued = 0;
    if (!socket().isValid() || ioctl(socket().handle(), SIOCOUTQNSD, &queued) != 0)
        return 0;
    return queued;
}

void TcpForwardDataChannel::onBytesReceived(const uint8_t* data, int length) {
    m_core->applicationData(packet::kTcp, m_channelId, this, data, length, Timer::now());
}

void TcpForwardDataChannel::_onSent(int bytes) {
    if (m_applicationEnded) {
        park();  // once everything queued went out
        return;  // the node takes no grants after our close
    }
    m_core->applicationWrote(packet::kTcp, m_channelId, this, bytes, Timer::now());
}

void TcpForwardDataChannel::_onApplicationEnded() {
    // Still connected: the node's data sent before it sees the close is written until the linger ends.
    // Waiting only for that, the channel leaves the selector while it has nothing to write.
    m_applicationEnded = true;
    m_core->applicationEnded(m_channelId, this, Timer::now());
    park();
}

void TcpForwardDataChannel::_onClosed() {
    // Still waiting for room: the core keeps the rest and the close until the tunnel takes them.
    m_core->channelClosed(packet::kTcp, m_channelId, this, Timer::now());
}

}  // namespace tunnel
