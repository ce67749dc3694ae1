#include "node/TargetChannel.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "node/Tunnel.h"

namespace testbed {

namespace {

// After the client closed, the target gets this long to end its stream before the node cuts it off.
constexpr int64_t kDrainMs = 5000;
// Reads per readiness event, so one busy channel cannot starve the others.
constexpr int kReadsPerEvent = 8;
// Eight data messages: a whole first window in one read.
constexpr int kFramesPerRead = 8;
// The Overgrant fault's grants of 2^31-1 per channel: more than a 32-bit credit holds, summed.
constexpr int kOvergrants = 10;

}  // namespace

TargetChannel::TargetChannel(EventLoop* loop, Tunnel* tunnel, uint16_t id)
    : m_loop(loop),
      m_tunnel(tunnel),
      m_id(id),
      m_grants(tunnel->config()->firstWindow, tunnel->grantBudget(), tunnel->grantHistory()) {
    // What waits unsent in the send queue to the target has not been taken by it yet.
    m_grants.backlog = [this]() -> int64_t {
        int queued = 0;
        return m_fd >= 0 && ioctl(m_fd, SIOCOUTQNSD, &queued) == 0 ? queued : 0;
    };
}

TargetChannel::~TargetChannel() {
    if (m_fd >= 0) {
        m_loop->remove(m_fd);
        close(m_fd);
    }
}

bool TargetChannel::connect(const Endpoint& target) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target.port);
    if (inet_pton(AF_INET, target.host.c_str(), &addr.sin_addr) != 1)
        return false;
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    m_interest = EPOLLOUT;
    return m_loop->add(m_fd, this, m_interest);
}

void TargetChannel::onClientData(const uint8_t* p, size_t n) {
    if (m_clientClosed || m_state == State::Draining || m_state == State::Done)
        return;
    m_grants.received(static_cast<int64_t>(n), nodeNow(*m_tunnel->config()));
    if (m_outPos == m_out.size()) {
        m_out.clear();
        m_outPos = 0;
    }
    m_out.insert(m_out.end(), p, p + n);
    // Written once per batch of received frames (flush()), not once per data message.
    if (m_state == State::Open)
        m_tunnel->markDirty(m_id);
}

void TargetChannel::abort() {
    if (m_state == State::Done)
        return;
    if (!m_clientClosed && !m_closeSent)
        m_tunnel->sendPacket(closePacket(m_id));
    m_closeSent = true;
    if (m_fd >= 0) {
        linger lg{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    _finish();
}

void TargetChannel::flush() {
    // Reading first keeps the order of a pass that read on each grant: its data before the grant
    // that the write below may send.
    if (m_readPending) {
        m_readPending = false;
        if (m_state == State::Open && m_credit > 0)
            _readTarget();
    }
    if (m_state == State::Open || m_state == State::Flushing)
        _writeTarget();
}

void TargetChannel::onClientWindow(int32_t grant) {
    bool wasBlocked = m_credit <= 0;
    m_credit += grant;
    NodeStats* stats = m_tunnel->stats();
    if (m_credit > stats->largestClientCredit.load())
        stats->largestClientCredit = m_credit;
    // A download waits on the client's grants; read in this cycle instead of after another wait for
    // events, but once for all grants of the batch (flush()), so one read fills as much as they allow.
    if (wasBlocked && m_credit > 0 && m_state == State::Open) {
        m_readPending = true;
        m_tunnel->markDirty(m_id);
    } else {
        _updateInterest();
    }
}

void TargetChannel::onClientClose() {
    m_clientClosed = true;
    switch (m_state) {
        case State::Connecting:
            // Once connected: the open reply, what the client sent before its close, the end of its
            // stream, and then what the target answers, until it ends too.
            break;
        case State::Flushing:
            // The target has ended and our close went out: only the client's last bytes were left.
            if (m_outPos == m_out.size())
                _finish();
            break;
        case State::Open:
            if (m_outPos == m_out.size())
                _startDraining(nodeNow(*m_tunnel->config()));
            else
                _writeTarget();
            break;
        default:
            break;
    }
}

void TargetChannel::tick(int64_t now) {
    if (m_state == State::Draining && now >= m_drainDeadline)
        _targetEnded();
}

void TargetChannel::onEvents(uint32_t events) {
    if (m_state == State::Connecting) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
            m_tunnel->sendPacket(openReplyPacket(m_id, false));
            _finish();
            return;
        }
        _connected();
        return;
    }
    // A reset target reports ERR|HUP on every wait; without credit there is nothing to read, so end it
    // now instead of spinning.
    if ((events & (EPOLLERR | EPOLLHUP)) && m_state == State::Open && m_credit <= 0) {
        _targetEnded();
        return;
    }
    if (events & EPOLLOUT)
        _writeTarget();
    if (m_state == State::Done)
        return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
        _readTarget();
}

void TargetChannel::_connected() {
    m_state = State::Open;
    m_tunnel->sendPacket(openReplyPacket(m_id, true));
    const int32_t firstWindow = m_grants.open(nodeNow(*m_tunnel->config()));
    if (m_tunnel->overgrants()) {
        for (int i = 0; i < kOvergrants; ++i)
            m_tunnel->sendPacket(windowPacket(m_id, INT32_MAX));
    } else {
        m_tunnel->sendPacket(windowPacket(m_id, firstWindow));
    }
    if (m_clientClosed && m_outPos == m_out.size()) {
        _startDraining(nodeNow(*m_tunnel->config()));
        return;
    }
    _writeTarget();
    if (m_state == State::Open)
        _updateInterest();
}

void TargetChannel::_readTarget() {
    if (m_state == State::Draining && m_credit <= 0) {
        // The client grants nothing after its close: what its last grants do not cover can never reach
        // it. Read it away, so that the target's end is seen and answered with our close.
        uint8_t sink[16384];
        for (;;) {
            ssize_t r = recv(m_fd, sink, sizeof sink, 0);
            if (r > 0)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            _targetEnded();
            return;
        }
    }
    if (m_state != State::Open && m_state != State::Draining)
        return;
    for (int i = 0; i < kReadsPerEvent && m_credit > 0 && m_tunnel->canSend(); ++i) {
        // One readv fills several data messages: the payloads land straight in the frames that go to
        // the client and into the backups, with room left for each header.
        std::shared_ptr<FrameBytes> frames[kFramesPerRead];
        iovec iov[kFramesPerRead];
        int count = 0;
        size_t wanted = 0;
        for (int64_t left = m_credit; count < kFramesPerRead && left > 0; ++count) {
            size_t payload = static_cast<size_t>(std::min<int64_t>(left, packet::kMaxPayload));
            // Room for the cipher's padding and pad count.
            frames[count] = std::make_shared<FrameBytes>(kDataFrameHead + payload + 8);
            iov[count].iov_base = frames[count]->data() + kDataFrameHead;
            iov[count].iov_len = payload;
            left -= static_cast<int64_t>(payload);
            wanted += payload;
        }
        ssize_t r = readv(m_fd, iov, count);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (r <= 0) {
            _targetEnded();
            return;
        }
        m_credit -= r;
        size_t got = static_cast<size_t>(r);
        for (int j = 0; j < count && got > 0; ++j) {
            size_t payload = std::min(got, iov[j].iov_len);
            got -= payload;
            FrameBytes& frame = *frames[j];
            const PayloadCipher& cipher = m_tunnel->cipher();
            size_t length = cipher.enabled() ? cipher.encryptInPlace(frame.data() + kDataFrameHead, payload,
                                                                     m_tunnel->nextSendSeq())
                                             : payload;
            frame.resize(kDataFrameHead + length);
            putDataFrameHead(frame.data(), packet::kTcpKind, m_id, length);
            m_tunnel->send(std::move(frames[j]));
        }
        if (static_cast<size_t>(r) < wanted)
            break;
    }
    _updateInterest();
}

void TargetChannel::_writeTarget() {
    int64_t written = 0;
    while (m_outPos < m_out.size()) {
        ssize_t sent = ::send(m_fd, m_out.data() + m_outPos, m_out.size() - m_outPos, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (sent <= 0) {
            _targetEnded();
            return;
        }
        m_outPos += static_cast<size_t>(sent);
        written += sent;
    }
    if (written > 0 && m_state == State::Open && !m_clientClosed) {
        if (const int32_t grant = m_grants.consumed(written, nodeNow(*m_tunnel->config())))
            _sendWindow(grant);
    }
    if (m_outPos == m_out.size()) {
        m_out.clear();
        m_outPos = 0;
        if (m_state == State::Flushing) {
            _finish();
            return;
        }
        if (m_clientClosed && m_state == State::Open) {
            _startDraining(nodeNow(*m_tunnel->config()));
            return;
        }
    }
    _updateInterest();
}

void TargetChannel::_targetEnded() {
    // The target finished or failed: tell the client, then hand over what the client already sent. A
    // client that closed first hears it too, after the target's last bytes: its close only ended its own
    // stream, and ours lets it release the channel at once.
    if (!m_closeSent)
        m_tunnel->sendPacket(closePacket(m_id));
    m_closeSent = true;
    if (m_outPos < m_out.size() && m_state == State::Open) {
        m_state = State::Flushing;
        _updateInterest();
        return;
    }
    _finish();
}

void TargetChannel::_startDraining(int64_t now) {
    // An orderly end towards the target; what it still says goes to the client until it ends too.
    shutdown(m_fd, SHUT_WR);
    m_state = State::Draining;
    m_drainDeadline = now + kDrainMs;
    _updateInterest();
}

void TargetChannel::_finish() {
    if (m_state == State::Done)
        return;
    m_state = State::Done;
    m_grants.release();
    if (m_fd >= 0) {
        m_loop->remove(m_fd);
        close(m_fd);
        m_fd = -1;
    }
    m_tunnel->channelFinished(m_id);  // retires this object; it stays allocated until the cycle ends
}

void TargetChannel::_updateInterest() {
    if (m_fd < 0)
        return;
    uint32_t want = 0;
    switch (m_state) {
        case State::Connecting:
            want = EPOLLOUT;
            break;
        case State::Open:
            if (m_credit > 0 && m_tunnel->canSend())
                want |= EPOLLIN;
            if (m_outPos < m_out.size())
                want |= EPOLLOUT;
            break;
        case State::Flushing:
            want = EPOLLOUT;
            break;
        case State::Draining:
            // Without credit the rest is read away (_readTarget); with it, only while the tunnel takes more.
            if (m_credit <= 0 || m_tunnel->canSend())
                want = EPOLLIN;
            break;
        case State::Done:
            return;
    }
    if (want != m_interest) {
        m_interest = want;
        m_loop->modify(m_fd, this, want);
    }
}

void TargetChannel::_sendWindow(int32_t grant) {
    m_tunnel->sendPacket(windowPacket(m_id, grant));
}

}  // namespace testbed
