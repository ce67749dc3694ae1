#include "jx/net/TcpSocketChannel.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "jx/core/Assert.h"
#include "jx/net/DeferredCall.h"
#include "jx/net/SocketEventSelector.h"
#include "socket/PollCalls.h"

namespace jx::net {

namespace {

constexpr const char* kSource = "jx6/modules/net/src/channel/TcpSocketChannel";

// Empties a buffer after use, giving its storage back when it grew past what is worth keeping.
void clearKeeping(jx::core::Binary& buffer, int keep) {
    buffer.clear();
    if (buffer.bytes().capacity() > static_cast<size_t>(keep))
        buffer.compact();
}

// Reads of a lingering descriptor per delivery: a peer that keeps sending cannot hold the selector.
constexpr int kDrainReadsPerDelivery = 16;

// One read buffer per thread, shared by the channels on it: a read's bytes are handed on during the
// read, so between reads no channel holds a buffer of its own and idle connections stay small.
jx::core::Binary& sharedScratch() {
    thread_local jx::core::Binary scratch;
    return scratch;
}
thread_local bool t_scratchInUse = false;

// The channels of this thread with bytes queued for the end of the cycle (TcpSocketChannel::m_armed), and
// the batch being flushed, whose entries a closing channel clears.
thread_local std::vector<TcpSocketChannel*> t_armed;
thread_local std::vector<TcpSocketChannel*>* t_flushing = nullptr;

// Marks the shared buffer as holding bytes still being handed on: a read nested in that callback
// (another channel's) must not overwrite them and takes its channel's own buffer instead.
class ScratchUse {
  public:
    explicit ScratchUse(bool shared) : m_shared(shared) {
        if (m_shared)
            t_scratchInUse = true;
    }
    ~ScratchUse() {
        if (m_shared)
            t_scratchInUse = false;
    }
    ScratchUse(const ScratchUse&) = delete;
    ScratchUse& operator=(const ScratchUse&) = delete;

  private:
    bool m_shared;
};

}  // namespace

using detail::wouldBlock;

TcpSocketChannel::TcpSocketChannel(Socket* s, SocketEventSelector* sel) {
    if (s == nullptr || !s->isValid())
        return;
    m_socket.swap(*s);
    m_socket.setBlocking(false);
    m_localAddress = m_socket.localAddress();
    m_peerAddress = m_socket.peerAddress();
    m_state = State::STATE_OPEN;
    setSelector(sel);
}

TcpSocketChannel::~TcpSocketChannel() {
    _disarm();
    if (m_selector != nullptr && m_socket.isValid())
        m_selector->removeEventHandler(m_socket.handle());
    m_socket.close();
}

bool TcpSocketChannel::setSelector(SocketEventSelector* selector) {
    if (selector == m_selector)
        return true;
    if (selector != nullptr && m_socket.isValid() && selector->hasEventHandler(m_socket.handle()))
        return false;
    if (m_selector != nullptr && m_socket.isValid())
        m_selector->removeEventHandler(m_socket.handle());
    m_flushCall.reset();  // posted on the old selector; the writable event sends what is queued
    m_selector = selector;
    if (selector != nullptr && m_socket.isValid()) {
        const bool added = selector->addEventHandler(m_socket.handle(), this);
        JX_ASSERT(added, kSource);
    }
    return true;
}

bool TcpSocketChannel::write(const jx::core::Binary& data) {
    return write(data.data(), data.length());
}

bool TcpSocketChannel::write(const uint8_t* data, int length) {
    if (m_state != State::STATE_OPEN || !m_socket.isValid())
        return false;
    if (data == nullptr || length <= 0)
        return true;  // nothing to send, nothing to report
    if (length > INT_MAX - sendQueued())
        return false;  // lengths are ints: never queue past what they hold
    m_pending.append(data, length);
    if (m_perBlock)
        m_sendLengths.push(length);
    _armFlush();
    return true;
}

void TcpSocketChannel::_armFlush() {
    // With a send in flight the socket was full: its writable event tells when it takes more.
    if (!m_flushAtCycleEnd || m_selector == nullptr || !m_sendBuffer.isEmpty())
        return;
    if (!m_armed) {
        m_armed = true;
        t_armed.push_back(this);
    }
    if (!m_flushCall)
        m_flushCall = std::make_unique<DeferredCall>(m_selector);
    if (!m_flushCall->isPending())
        m_flushCall->post([this] { _flushAtCycleEnd(); });
}

// Runs outside any delivery of this channel. A failed send is left to the write step of the next
// delivery, which meets the same error and closes the channel: onClosed is never called from here.
void TcpSocketChannel::_disarm() {
    if (t_flushing != nullptr)
        std::replace(t_flushing->begin(), t_flushing->end(), this, static_cast<TcpSocketChannel*>(nullptr));
    if (!m_armed)
        return;
    m_armed = false;
    t_armed.erase(std::remove(t_armed.begin(), t_armed.end(), this), t_armed.end());
}

// The channels written since the last flush, this one aside (it is inside its delivery and sends its
// own queue right after).
void TcpSocketChannel::_flushOthers() {
    if (t_armed.empty() || t_flushing != nullptr)
        return;
    std::vector<TcpSocketChannel*> batch;
    batch.swap(t_armed);
    for (TcpSocketChannel* c : batch)
        c->m_armed = false;
    t_flushing = &batch;
    for (TcpSocketChannel* c : batch) {
        if (c != nullptr && c != this)
            c->_flushAtCycleEnd();
    }
    t_flushing = nullptr;
}

void TcpSocketChannel::_flushAtCycleEnd() {
    _disarm();
    if (m_inDelivery || !m_socket.isValid() || !m_sendBuffer.isEmpty())
        return;
    m_inDelivery = true;
    while (_writeStep(false)) {
    }
    m_inDelivery = false;
}

bool TcpSocketChannel::writeDirect(const uint8_t* data, int length) {
    if (m_state != State::STATE_OPEN || !m_socket.isValid())
        return false;
    if (data == nullptr || length <= 0)
        return true;  // nothing to send, nothing to report
    if (length > INT_MAX - sendQueued())
        return false;  // lengths are ints: never queue past what they hold
    int sent = 0;
    // Only with nothing queued: bytes must leave in the order they were written.
    if (m_pending.isEmpty() && m_sendBuffer.isEmpty()) {
        // A failed send is left to the write step, which meets the same error and closes the channel.
        sent = std::max(m_socket.send(data, length), 0);
    }
    // The rest is queued before the report, so that whatever the callback writes comes after it.
    if (sent < length) {
        m_pending.append(data + sent, length - sent);
        if (m_perBlock)
            m_sendLengths.push(length - sent);
    }
    if (sent > 0) {
        m_idleTimer.reset();
        if (onSent)
            onSent(sent);
    }
    return true;
}

bool TcpSocketChannel::recv(int bytes) {
    if (m_state != State::STATE_OPEN || bytes < 0)
        return false;
    if (m_recvLength > INT_MAX - bytes)
        return false;
    m_recvLength += bytes;
    return true;
}

int TcpSocketChannel::unrecv(int bytes) {
    const int taken = bytes < 0 ? 0 : (bytes < m_recvLength ? bytes : m_recvLength);
    m_recvLength -= taken;
    return taken;
}

void TcpSocketChannel::shutdown() {
    if (m_state != State::STATE_OPEN)
        return;
    m_recvLength = 0;
    m_state = State::STATE_CLOSING;
}

void TcpSocketChannel::disconnect() {
    if (m_state != State::STATE_OPEN && m_state != State::STATE_CLOSING)
        return;
    if (m_draining) {
        // onClosed was called when our stream ended; only the descriptor is left to cut.
        m_socket.setLinger(true, 0);
        close();
        return;
    }
    m_recvLength = 0;
    clearSend();
    m_sendPos = 0;
    // Linger 0 turns the close into a reset, so the peer cannot mistake the cut for a complete stream.
    m_socket.setLinger(true, 0);
    m_socket.shutdown(Socket::SHUTDOWN_RECEIVE);
    m_state = State::STATE_ABORTING;
}

void TcpSocketChannel::clearSend() {
    clearKeeping(m_sendBuffer, m_sendKeep);
    clearKeeping(m_pending, m_sendKeep);
    m_sendLengths.clear();
    m_sendPos = 0;
}

void TcpSocketChannel::close() {
    if (!m_socket.isValid())
        return;
    JX_ASSERT(State::STATE_INVALID != m_state, kSource);
    if (m_flushCall)
        m_flushCall->cancel();
    _disarm();
    m_sendPos = 0;
    clearKeeping(m_sendBuffer, m_sendKeep);
    clearKeeping(m_pending, m_sendKeep);
    clearKeeping(m_recvBuffer, m_recvKeep);
    m_sendLengths.clear();
    // A graceful close ends the stream in order before the descriptor goes (a draining one already has).
    if (m_state == State::STATE_CLOSING && !m_draining)
        m_socket.shutdown(Socket::SHUTDOWN_SEND);
    Socket tmp;
    const bool exported = this->exportSocket(&tmp);
    JX_ASSERT(exported, kSource);
    tmp.close();
    m_state = State::STATE_INVALID;
    m_draining = false;
}

bool TcpSocketChannel::exportSocket(Socket* to) {
    if (to == nullptr || to->isValid() || !m_socket.isValid())
        return false;
    if (m_selector != nullptr)
        m_selector->removeEventHandler(m_socket.handle());
    to->swap(m_socket);
    return true;
}

void TcpSocketChannel::setIdleTimeout(int ms) {
    m_idleTimer.setInterval(ms);
}

void TcpSocketChannel::setHalfOpenTime(int ms) {
    m_halfOpenMs = ms < 0 ? 0 : ms;
}

void TcpSocketChannel::setCloseLinger(int ms) {
    m_closeLingerMs = ms < 0 ? 0 : ms;
}

void TcpSocketChannel::setKeepCapacity(int recvKeep, int sendKeep) {
    m_recvKeep = recvKeep < 0 ? 0 : recvKeep;
    m_sendKeep = sendKeep < 0 ? 0 : sendKeep;
}

void TcpSocketChannel::setReadSize(int bytes) {
    m_readSize = bytes < 1 ? 1 : bytes;
}

int TcpSocketChannel::sendQueued() const {
    return m_sendBuffer.length() - m_sendPos + m_pending.length();
}

int TcpSocketChannel::getEvents() {
    if (!m_socket.isValid())
        return 0;
    if (m_state == State::STATE_ABORTING)
        return EVENT_READ;  // the next delivery closes
    if (m_draining)
        return EVENT_READ;  // what the peer still sends, or its end
    // A graceful close with nothing left to send ends on the next delivery rather than on a tick: a
    // shutdown() from outside the channel's own delivery (a node's close) frees the descriptor at once.
    if (m_state == State::STATE_CLOSING && m_pending.isEmpty() && m_sendBuffer.isEmpty())
        return EVENT_WRITE;
    int events = 0;
    if (m_state == State::STATE_OPEN && m_recvLength > 0 && !m_peerEnded)
        events |= EVENT_READ;
    if (_canSend() && (!m_pending.isEmpty() || !m_sendBuffer.isEmpty()))
        events |= EVENT_WRITE;
    return events;
}

int TcpSocketChannel::nextDeadline() {
    if (!m_socket.isValid())
        return jx::core::Timer::NO_DEADLINE;
    if (m_draining)
        return m_lingerTimer.remaining();
    // An abort, or a graceful close with nothing left to send, ends on the next delivery: no event
    // would bring it.
    if (m_state == State::STATE_ABORTING ||
        (m_state == State::STATE_CLOSING && m_pending.isEmpty() && m_sendBuffer.isEmpty()))
        return 0;
    int deadline = m_idleTimer.interval() != 0 ? m_idleTimer.remaining() : jx::core::Timer::NO_DEADLINE;
    if (m_peerEnded && m_state == State::STATE_OPEN)
        deadline = jx::core::Timer::sooner(deadline, m_lingerTimer.remaining());
    return deadline;
}

void TcpSocketChannel::onEvents(int events) {
    if (!m_socket.isValid() || m_inDelivery)
        return;
    m_inDelivery = true;
    if (m_draining) {
        if (events & EVENT_READ)
            _drainStep();
    } else {
        if (events & EVENT_READ) {
            // What one read's callbacks queued (answers, window grants) leaves together, in one send,
            // before the next read: the peer may go on at once.
            bool more = true;
            while (more) {
                more = _readStep();
                if (m_flushOthersAfterRead)
                    _flushOthers();
                sendQueuedNow();
            }
        }
        if (events & EVENT_WRITE) {
            while (_writeStep()) {
            }
        }
    }
    _postStep();
    m_inDelivery = false;
}

// One non-blocking read of up to min(credit, read size) bytes. True when another read may find more.
bool TcpSocketChannel::_readStep() {
    if (m_state != State::STATE_OPEN || m_recvLength <= 0 || m_peerEnded || !m_socket.isValid())
        return false;
    const int want = m_recvLength < m_readSize ? m_recvLength : m_readSize;
    const bool shared = !t_scratchInUse;
    jx::core::Binary& buffer = shared ? sharedScratch() : m_recvBuffer;
    // The buffer only grows: sizing it up again after every short read would clear its bytes first.
    if (buffer.length() < want)
        buffer.resize(want);
    const int n = m_socket.recv(buffer, 0, want);
    if (n < 0 && wouldBlock())
        return false;
    if (n == 0 && m_halfOpenMs > 0) {  // the peer ended its stream but may still read
        _peerEnded();
        return false;
    }
    if (n <= 0) {  // the peer is gone (orderly end or error)
        _closeAndNotify();
        return false;
    }
    m_recvLength -= n;
    JX_ASSERT(m_recvLength >= 0, kSource);
    {
        const ScratchUse use(shared);
        onBytesReceived(buffer.data(), n);
    }
    if (!shared)
        clearKeeping(m_recvBuffer, m_recvKeep);
    m_idleTimer.reset();
    // A short read drained the socket; the next poll tells when more has come.
    return n == want;
}

// onReceived expects a Binary of the channel's own: the bytes are copied into it unless they were read
// there.
void TcpSocketChannel::onBytesReceived(const uint8_t* data, int length) {
    if (data == m_recvBuffer.data()) {
        m_recvBuffer.resize(length);
    } else {
        m_recvBuffer.clear();
        m_recvBuffer.append(data, length);
    }
    if (onReceived)
        onReceived(m_recvBuffer);
    clearKeeping(m_recvBuffer, m_recvKeep);
}

// What the read callbacks queued goes out at once rather than a poll cycle later. Not while an earlier
// send is unfinished: the socket was full then, and the poll tells when it takes more.
void TcpSocketChannel::sendQueuedNow() {
    if (m_sendBuffer.isEmpty() && !m_pending.isEmpty()) {
        while (_writeStep()) {
        }
    }
}

// Hands as much queued data as the socket takes to the system in one call. True when more may go.
bool TcpSocketChannel::_writeStep(bool closeOnError) {
    if (!_canSend() || !m_socket.isValid())
        return false;
    if (m_sendBuffer.isEmpty()) {
        if (m_pending.isEmpty())
            return false;
        m_sendBuffer.swap(m_pending);
        m_sendPos = 0;
    }
    const int limit = m_sendBuffer.length() - m_sendPos;
    JX_ASSERT(limit > 0, kSource);
    const int n = m_socket.send(m_sendBuffer, m_sendPos, limit);
    if (n < 0 && wouldBlock())
        return false;
    if (n <= 0) {
        if (closeOnError)
            _closeAndNotify();
        return false;
    }
    m_sendPos += n;
    JX_ASSERT(m_sendPos <= m_sendBuffer.length(), kSource);
    if (m_sendPos == m_sendBuffer.length()) {
        clearKeeping(m_sendBuffer, m_sendKeep);
        m_sendPos = 0;
    }
    m_idleTimer.reset();
    _reportSent(n);
    return n == limit;
}

void TcpSocketChannel::_reportSent(int bytes) {
    if (!m_perBlock) {
        if (onSent)
            onSent(bytes);
        return;
    }
    // One call may have taken several blocks: account for all of them first, then report each
    // block's share on its own, as if every block had been sent by a call of its own.
    m_sentParts.clear();
    while (bytes > 0) {
        JX_ASSERT(!m_sendLengths.isEmpty(), kSource);
        int& front = m_sendLengths.front();
        JX_ASSERT(front > 0, kSource);
        const int sent = bytes < front ? bytes : front;
        front -= sent;
        if (front == 0)
            m_sendLengths.pop();
        bytes -= sent;
        m_sentParts.push_back(sent);
    }
    for (const int part : m_sentParts) {
        // A callback that closed or aborted the channel ends the reports.
        if (!m_socket.isValid() || !_canSend())
            return;
        if (onSent)
            onSent(part);
    }
}

void TcpSocketChannel::_postStep() {
    if (!m_socket.isValid())
        return;
    if (m_draining) {
        if (m_lingerTimer.expired())
            close();  // onClosed was called when our stream ended
        return;
    }
    if (m_idleTimer.interval() != 0 && m_idleTimer.expired()) {
        if (onTimeout)
            onTimeout();
        if (m_socket.isValid())
            _closeAndNotify();
        return;
    }
    if (m_peerEnded && m_state == State::STATE_OPEN && m_lingerTimer.expired())
        shutdown();  // the half-open time is over; what is queued still goes out
    if (m_state == State::STATE_CLOSING && m_pending.isEmpty() && m_sendBuffer.isEmpty()) {
        _endGracefully();
        return;
    }
    if (m_state == State::STATE_ABORTING)
        _closeAndNotify();
}

void TcpSocketChannel::_peerEnded() {
    m_peerEnded = true;
    m_recvLength = 0;
    m_lingerTimer.setInterval(m_halfOpenMs);
    m_lingerTimer.reset();
    if (onPeerEnded)
        onPeerEnded();
}

void TcpSocketChannel::_endGracefully() {
    // A peer that ended its stream has nothing left to read that could turn the close into a reset.
    if (m_closeLingerMs == 0 || m_peerEnded) {
        _closeAndNotify();
        return;
    }
    m_socket.shutdown(Socket::SHUTDOWN_SEND);
    m_draining = true;
    m_recvLength = 0;
    m_lingerTimer.setInterval(m_closeLingerMs);
    m_lingerTimer.reset();
    if (onClosed)
        onClosed();
}

// Reads and drops what the peer still sends; its end, or an error, lets the descriptor go.
void TcpSocketChannel::_drainStep() {
    jx::core::Binary& buffer = t_scratchInUse ? m_recvBuffer : sharedScratch();
    if (buffer.length() < m_readSize)
        buffer.resize(m_readSize);
    for (int i = 0; i < kDrainReadsPerDelivery; ++i) {
        const int n = m_socket.recv(buffer, 0, m_readSize);
        if (n < 0 && wouldBlock())
            return;
        if (n <= 0) {
            close();
            return;
        }
    }
}

void TcpSocketChannel::_closeAndNotify() {
    close();
    if (onClosed)
        onClosed();
}

}  // namespace jx::net
