#include "node/UdpTargetChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "node/Tunnel.h"

namespace testbed {

namespace {

// Datagrams per readiness event, so one busy channel cannot starve the others.
constexpr int kDatagramsPerEvent = 16;
// Room the cipher needs beyond the payload: padding and the pad count.
constexpr size_t kCipherRoom = 8;

// Errors that end a channel. Would-block loses nothing that UDP promised; a port-unreachable answer to
// an earlier datagram (a target not listening yet) is reported once on a later call, and UDP carries on.
bool isFatal(int error) {
    return error != EAGAIN && error != EWOULDBLOCK && error != ECONNREFUSED;
}

}  // namespace

UdpTargetChannel::UdpTargetChannel(EventLoop* loop, Tunnel* tunnel, uint16_t id)
    : m_loop(loop),
      m_tunnel(tunnel),
      m_id(id),
      m_grants(tunnel->config()->firstWindow, tunnel->grantBudget(), tunnel->grantHistory()) {}

UdpTargetChannel::~UdpTargetChannel() {
    if (m_fd >= 0) {
        m_loop->remove(m_fd);
        close(m_fd);
    }
}

bool UdpTargetChannel::open(const Endpoint& target) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target.port);
    if (inet_pton(AF_INET, target.host.c_str(), &addr.sin_addr) != 1)
        return false;
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // Connected: the socket takes datagrams from the target only, and send() needs no address.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !m_loop->add(m_fd, this, 0)) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    m_tunnel->sendPacket(openReplyPacket(m_id, true, packet::kUdpKind));
    m_tunnel->sendPacket(windowPacket(m_id, m_grants.open(nodeNow(*m_tunnel->config())), packet::kUdpKind));
    return true;
}

void UdpTargetChannel::onClientDatagram(const uint8_t* p, size_t n) {
    if (m_done)
        return;
    const int64_t now = nodeNow(*m_tunnel->config());
    m_grants.received(static_cast<int64_t>(n), now);
    ssize_t sent = ::send(m_fd, p, n, MSG_NOSIGNAL);
    // A port-unreachable answer to an earlier datagram is reported by this call instead of sending: the
    // report clears it, so this datagram gets its own try.
    if (sent < 0 && errno == ECONNREFUSED)
        sent = ::send(m_fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && isFatal(errno)) {
        fail();
        return;
    }
    // A datagram the socket could not take is lost, as UDP may lose it anywhere on the way; its bytes
    // still count, or every loss would shrink the client's window for good.
    if (const int32_t grant = m_grants.consumed(static_cast<int64_t>(n), now))
        m_tunnel->sendPacket(windowPacket(m_id, grant, packet::kUdpKind));
}

void UdpTargetChannel::onClientWindow(int32_t grant) {
    if (m_done)
        return;
    m_credit += grant;
    _updateInterest();
}

void UdpTargetChannel::onClientClose() {
    _finish();
}

void UdpTargetChannel::fail() {
    if (m_done)
        return;
    m_tunnel->sendPacket(closePacket(m_id, packet::kUdpKind));
    _finish();
}

void UdpTargetChannel::onEvents(uint32_t events) {
    if (events & EPOLLERR) {
        // Reported whatever the interest; reading the error clears it, so the loop does not spin on it.
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0 && isFatal(error)) {
            fail();
            return;
        }
    }
    if (events & EPOLLIN)
        _readTarget();
}

void UdpTargetChannel::_readTarget() {
    for (int i = 0; i < kDatagramsPerEvent && m_credit > 0 && m_credit >= m_needed && m_tunnel->canSend();
         ++i) {
        if (_forwardDatagram())
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        if (isFatal(errno)) {
            fail();
            return;
        }
    }
    _updateInterest();
}

bool UdpTargetChannel::_forwardDatagram() {
    // The whole size of the next datagram first (MSG_TRUNC reports it, however small the buffer), so its
    // frame is allocated once, at the size it keeps in the backups.
    uint8_t peek;
    ssize_t size = recv(m_fd, &peek, 1, MSG_PEEK | MSG_TRUNC);
    if (size < 0)
        return false;
    size_t n = std::min(static_cast<size_t>(size), packet::kMaxDatagram);
    // Only a datagram the credit covers whole: it stays in the socket until grants make room for it.
    if (static_cast<int64_t>(n) > m_credit) {
        m_needed = static_cast<int64_t>(n);
        errno = EAGAIN;
        return false;
    }
    m_needed = 1;
    auto frame = std::make_shared<FrameBytes>(kDataFrameHead + n + kCipherRoom);
    uint8_t* payload = frame->data() + kDataFrameHead;
    size = recv(m_fd, payload, n, 0);
    if (size < 0)
        return false;
    n = static_cast<size_t>(size);
    const PayloadCipher& cipher = m_tunnel->cipher();
    size_t length = cipher.enabled() ? cipher.encryptInPlace(payload, n, m_tunnel->nextSendSeq()) : n;
    // Enciphering adds up to 9 bytes; a datagram that no longer fits a data message is dropped, as the
    // client drops such datagrams on its side.
    if (length > packet::kMaxDatagram)
        return true;
    frame->resize(kDataFrameHead + length);
    putDataFrameHead(frame->data(), packet::kUdpKind, m_id, length);
    m_credit -= static_cast<int64_t>(n);
    m_tunnel->send(std::move(frame));
    return true;
}

void UdpTargetChannel::_finish() {
    if (m_done)
        return;
    m_done = true;
    m_grants.release();
    if (m_fd >= 0) {
        m_loop->remove(m_fd);
        close(m_fd);
        m_fd = -1;
    }
    m_tunnel->udpChannelFinished(m_id);  // retires this object; it stays allocated until the cycle ends
}

void UdpTargetChannel::_updateInterest() {
    if (m_fd < 0)
        return;
    const bool room = m_credit > 0 && m_credit >= m_needed && m_tunnel->canSend();
    uint32_t want = room ? static_cast<uint32_t>(EPOLLIN) : 0u;
    if (want != m_interest) {
        m_interest = want;
        m_loop->modify(m_fd, this, want);
    }
}

}  // namespace testbed
