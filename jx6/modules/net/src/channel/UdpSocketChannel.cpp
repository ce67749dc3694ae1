#include "jx/net/UdpSocketChannel.h"

#include <cerrno>
#include <climits>

#include "jx/core/Assert.h"
#include "jx/net/SocketEventSelector.h"
#include "socket/PollCalls.h"

namespace jx::net {

namespace {

constexpr const char* kSource = "jx6/modules/net/src/channel/UdpSocketChannel";

}  // namespace

using detail::wouldBlock;

UdpSocketChannel::UdpSocketChannel(Socket* s, SocketEventSelector* sel) {
    if (s == nullptr || !s->isValid() || sel == nullptr)
        return;
    m_socket.swap(*s);
    m_socket.setBlocking(false);
    m_localAddress = m_socket.localAddress();
    m_state = State::STATE_OPEN;
    m_selector = sel;
    const bool added = m_selector->addEventHandler(m_socket.handle(), this);
    JX_ASSERT(added, kSource);
}

UdpSocketChannel::~UdpSocketChannel() {
    // Deregistered while the handle is still known: once closed, the system may give the same
    // descriptor number to another socket. onClosed is not called from here.
    if (m_selector != nullptr && m_socket.isValid())
        m_selector->removeEventHandler(m_socket.handle());
    m_socket.close();
}

bool UdpSocketChannel::sendTo(const jx::core::Binary& data, const SocketAddress& to) {
    if (m_selector == nullptr || m_state != State::STATE_OPEN || !m_socket.isValid())
        return false;
    if (m_queue.count() >= MAX_QUEUED_DATAGRAMS || data.length() > MAX_QUEUED_BYTES - m_queuedBytes)
        return false;
    m_queue.push(std::make_pair(to, data));
    m_queuedBytes += data.length();
    return true;
}

bool UdpSocketChannel::recv(int bytes) {
    if (m_selector == nullptr || m_state != State::STATE_OPEN || bytes < 0)
        return false;
    // Compared by subtraction, because adding first could overflow the signed credit.
    if (m_recvLength > INT_MAX - bytes)
        return false;
    m_recvLength += bytes;
    return true;
}

void UdpSocketChannel::shutdown() {
    if (m_selector == nullptr || m_state != State::STATE_OPEN)
        return;
    // Without credit nothing more is read, while the queued datagrams still go out before
    // _postStep() closes.
    m_recvLength = 0;
    m_state = State::STATE_CLOSING;
}

void UdpSocketChannel::disconnect() {
    if (m_selector == nullptr)
        return;
    if (m_state != State::STATE_OPEN && m_state != State::STATE_CLOSING)
        return;
    m_recvLength = 0;
    m_queue.clear();
    m_queuedBytes = 0;
    m_socket.shutdown(1);  // makes the socket readable, so the next cycle delivers the close
    m_state = State::STATE_ABORTING;
}

void UdpSocketChannel::close() {
    if (m_selector == nullptr || !m_socket.isValid())
        return;
    JX_ASSERT(State::STATE_INVALID != m_state, kSource);
    m_queue.clear();
    m_queuedBytes = 0;
    m_recvLength = 0;
    m_recvBuffer.clear();
    m_recvBuffer.compact();
    m_datagram.clear();
    m_datagram.compact();
    Socket tmp;
    const bool exported = this->exportSocket(&tmp);
    JX_ASSERT(exported, kSource);
    tmp.close();
    m_state = State::STATE_INVALID;
}

// The target must be empty, since the swap would otherwise bring its descriptor into this channel.
// The state is left as it is; close() sets it itself.
bool UdpSocketChannel::exportSocket(Socket* to) {
    if (m_selector == nullptr || to == nullptr || to->isValid() || !m_socket.isValid())
        return false;
    m_selector->removeEventHandler(m_socket.handle());
    to->swap(m_socket);
    return true;
}

void UdpSocketChannel::setIdleTimeout(int ms) {
    m_idleTimer.setInterval(ms);
}

int UdpSocketChannel::nextDeadline() {
    if (!m_socket.isValid() || m_selector == nullptr)
        return jx::core::Timer::NO_DEADLINE;
    if (m_state == State::STATE_ABORTING || (m_state == State::STATE_CLOSING && m_queue.isEmpty()))
        return 0;
    return m_idleTimer.interval() != 0 ? m_idleTimer.remaining() : jx::core::Timer::NO_DEADLINE;
}

int UdpSocketChannel::getEvents() {
    if (!m_socket.isValid() || m_selector == nullptr)
        return 0;
    if (m_state == State::STATE_ABORTING)
        return EVENT_READ;
    int events = 0;
    if (m_state == State::STATE_OPEN && m_recvLength > 0)
        events |= EVENT_READ;
    if ((m_state == State::STATE_OPEN || m_state == State::STATE_CLOSING) && !m_queue.isEmpty())
        events |= EVENT_WRITE;
    return events;
}

void UdpSocketChannel::onEvents(int events) {
    // A callback that leads back here is turned away, so steps never nest.
    if (!m_socket.isValid() || m_selector == nullptr || m_inDelivery)
        return;
    m_inDelivery = true;
    if (events & EVENT_READ) {
        while (_readStep()) {
        }
    }
    if (events & EVENT_WRITE) {
        while (_writeStep()) {
        }
    }
    _postStep();
    m_inDelivery = false;
}

// One datagram, whole, while any credit is left. True when another may be waiting.
bool UdpSocketChannel::_readStep() {
    if (m_state != State::STATE_OPEN || m_recvLength <= 0 || !m_socket.isValid())
        return false;
    // The full-size buffer stays allocated while the channel is open; each datagram is copied out at
    // its own size, which costs less than clearing 64 KiB for every small datagram.
    if (m_recvBuffer.length() != MAX_DATAGRAM)
        m_recvBuffer.resize(MAX_DATAGRAM);
    SocketAddress from;
    const int n = m_socket.recvFrom(m_recvBuffer, 0, MAX_DATAGRAM, &from);
    if (n < 0) {
        if (wouldBlock())
            return false;
        _closeAndNotify();
        return false;
    }
    // An empty datagram is a datagram like any other: it must not end the channel.
    m_datagram.clear();
    m_datagram.append(m_recvBuffer.data(), n);
    // A datagram is taken whole even when it exceeds the credit: 100 of credit and 1500 bytes
    // leave -1400, and reading pauses until recv() has granted more than 1400.
    m_recvLength -= n;
    if (onReceived)
        onReceived(m_datagram, from);
    // The handler sees this buffer for the length of the call only and must copy what it wants to
    // keep.
    m_datagram.clear();
    m_idleTimer.reset();
    return true;
}

// The oldest queued datagram. A datagram the system refuses is dropped; the channel stays open.
bool UdpSocketChannel::_writeStep() {
    if ((m_state != State::STATE_OPEN && m_state != State::STATE_CLOSING) || m_queue.isEmpty() ||
        !m_socket.isValid())
        return false;
    auto& item = m_queue.front();
    const int n = m_socket.sendTo(item.second, 0, item.second.length(), item.first);
    if (n < 0 && wouldBlock())
        return false;  // the socket is full: try again later
    const SocketAddress to = item.first;
    m_queuedBytes -= item.second.length();
    m_queue.pop();
    if (n >= 0 && onSent)
        onSent(n, to);
    m_idleTimer.reset();
    return true;
}

void UdpSocketChannel::_postStep() {
    if (!m_socket.isValid())
        return;
    if (m_idleTimer.interval() != 0 && m_idleTimer.expired()) {
        if (onTimeout)
            onTimeout();
        // onTimeout may have closed the channel itself; then onClosed is not called here.
        if (m_socket.isValid())
            _closeAndNotify();
        return;
    }
    if (m_state == State::STATE_CLOSING && m_queue.isEmpty()) {
        _closeAndNotify();
        return;
    }
    if (m_state == State::STATE_ABORTING)
        _closeAndNotify();
}

void UdpSocketChannel::_closeAndNotify() {
    // Closed first, so the handler of onClosed already finds the channel invalid.
    close();
    if (onClosed)
        onClosed();
}

}  // namespace jx::net
