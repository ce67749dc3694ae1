#include "tunnel_client/forward/udp_channel/UdpChannel.h"

#include <climits>

#include "jx/core/Assert.h"
#include "jx/net/UdpSocketChannel.h"

namespace tunnel {

UdpChannel::UdpChannel(jx::net::UdpSocketChannel* socketChannel, const jx::net::SocketAddress& endpoint)
    : m_socketChannel(socketChannel), m_endpoint(endpoint) {
    JX_ASSERT(m_socketChannel, "kernel/src/tunnel_client/forward/udp_channel/UdpChannel");
}

UdpChannel::~UdpChannel() = default;

void UdpChannel::onDatagram(jx::core::Binary& data) {
    // A datagram is taken whole or dropped without using credit: with 1000 left, one of 1200 bytes
    // is dropped and one of 800 leaves 200.
    if (!isActive() || data.length() > m_credit)
        return;
    m_credit -= data.length();
    if (onReceived)
        onReceived(data);
    m_idleTimer.reset();
}

void UdpChannel::onDatagramSent(int bytes) {
    if (!isActive())
        return;
    if (onSent)
        onSent(bytes);
    m_idleTimer.reset();
}

int UdpChannel::nextDeadline() const {
    if (!isActive())
        return jx::core::Timer::NO_DEADLINE;
    if (m_state == State::Closing || m_state == State::Aborting)
        return 0;
    return m_idleTimer.interval() != 0 ? m_idleTimer.remaining() : jx::core::Timer::NO_DEADLINE;
}

void UdpChannel::tick() {
    if (!isActive())
        return;
    if (m_idleTimer.interval() != 0 && m_idleTimer.expired()) {
        if (onTimeout)
            onTimeout();
        if (onClosed)
            onClosed();
        // Set after the callbacks, so they still see an active channel; once it is set, later
        // ticks cannot report the end again.
        m_state = State::Inactive;
        return;
    }
    if (m_state == State::Closing || m_state == State::Aborting) {
        if (onClosed)
            onClosed();
        m_state = State::Inactive;
    }
}

void UdpChannel::close() {
    if (m_state == State::Open)
        m_state = State::Closing;
}

void UdpChannel::abort() {
    if (m_state == State::Open || m_state == State::Closing)
        m_state = State::Aborting;
}

bool UdpChannel::recv(int bytes) {
    // Compared by subtraction because m_credit + bytes could overflow an int.
    if (!isActive() || bytes < 0 || m_credit > INT_MAX - bytes)
        return false;
    m_credit += bytes;
    return true;
}

bool UdpChannel::sendTo(const jx::core::Binary& data) {
    if (m_state != State::Open)
        return false;
    return m_socketChannel->sendTo(data, m_endpoint);
}

void UdpChannel::setIdleTimeout(int ms) {
    m_idleTimer.setInterval(ms);
}

}  // namespace tunnel
