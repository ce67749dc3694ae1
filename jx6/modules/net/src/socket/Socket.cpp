#include "jx/net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

#include "socket/BoundSockets.h"
#include "socket/PollCalls.h"

namespace jx::net {

namespace {

constexpr int kBacklog = 64;
constexpr int kBlockingConnectMs = 10000;

std::atomic<uint64_t> g_released{0};

// A peer that vanishes must not end the process: when nobody has chosen a SIGPIPE disposition yet,
// ignore the signal. Sends pass MSG_NOSIGNAL as well, since Linux has no per-socket option for it.
void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) != 0)
            return;
        // Both forms of handler are checked: with SA_SIGINFO the handler sits in another field,
        // and sa_handler would say nothing about it.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ignore.sa_flags = 0;
            sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

sockaddr_in toSockaddr(const SocketAddress& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // SocketAddress keeps address and port in host byte order; the system wants network order.
    // fromSockaddr() is the reverse.
    sa.sin_addr.s_addr = htonl(address.address().value());
    sa.sin_port = htons(address.port());
    return sa;
}

SocketAddress fromSockaddr(const sockaddr_in& sa) {
    return SocketAddress(IpAddress(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
}

// True when [offset, offset + length) lies inside a buffer of size bytes.
bool rangeOk(int size, int offset, int length) {
    if (offset < 0 || length < 0)
        return false;
    // Tested before adding: offset INT_MAX with length 1 would overflow the sum below. A length of
    // 0 at offset == size is accepted.
    if (offset > INT_MAX - length)
        return false;
    return offset + length <= size;
}

bool setIntOption(int fd, int level, int name, int value) {
    if (fd == -1)
        return false;
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

bool setNonBlockingFlag(int fd, bool nonBlocking) {
    // Read first so that the other status flags survive the change.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1)
        return false;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) != -1;
}

}  // namespace

Socket::Socket(int type) {
    int kind = 0;
    int protocol = 0;
    if (type == TYPE_TCP) {
        kind = SOCK_STREAM;
        protocol = IPPROTO_TCP;
    } else if (type == TYPE_UDP) {
        kind = SOCK_DGRAM;
        protocol = IPPROTO_UDP;
    } else {
        // An unknown type leaves the socket empty, as does a failing system call below, which
        // returns -1.
        return;
    }
    ignoreSigpipeOnce();
    m_handle = ::socket(AF_INET, kind | SOCK_CLOEXEC, protocol);
}

Socket::~Socket() {
    close();
}

Socket::Socket(Socket&& other) noexcept {
    swap(other);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // Closing first means the swap hands an empty socket to other, rather than this object's
        // old descriptor.
        close();
        swap(other);
    }
    return *this;
}

void Socket::swap(Socket& other) noexcept {
    std::swap(m_handle, other.m_handle);
    std::swap(m_blocking, other.m_blocking);
    std::swap(m_bound, other.m_bound);
}

void Socket::close() {
    if (m_handle == -1)
        return;
    if (m_bound)
        BoundSockets::closeAndForget(m_handle);
    else
        ::close(m_handle);
    g_released.fetch_add(1, std::memory_order_relaxed);
    m_handle = -1;
    m_blocking = true;
    m_bound = false;
}

uint64_t Socket::releasedDescriptors() {
    return g_released.load(std::memory_order_relaxed);
}

bool Socket::connect(const SocketAddress& remote) {
    if (!isValid())
        return false;
    const sockaddr_in sa = toSockaddr(remote);
    if (!setNonBlockingFlag(m_handle, true))
        return false;
    const int rc = ::connect(m_handle, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    // True here can mean merely started. The caller waits until the socket is writable and then
    // asks hasError() for the outcome.
    if (!m_blocking)
        return rc == 0 || errno == EINPROGRESS;

    // Blocking mode: connect without blocking and wait a bounded time, so a silent host cannot hold
    // the caller for the system's own (minutes long) limit.
    if (rc != 0) {
        if (errno != EINPROGRESS) {
            setNonBlockingFlag(m_handle, false);
            return false;
        }
        pollfd p{m_handle, POLLOUT | POLLERR | POLLWRBAND, 0};
        // A timeout gives 0 and a failed poll -1. Being writable is not proof of success, since a
        // refused connection wakes the poll too, so the socket's error decides.
        if (::poll(&p, 1, kBlockingConnectMs) <= 0 || hasError()) {
            setNonBlockingFlag(m_handle, false);
            return false;
        }
    }
    // The descriptor was switched for the wait only, so each way out of blocking mode restores it;
    // m_blocking never changed.
    return setNonBlockingFlag(m_handle, false);
}

bool Socket::bind(const SocketAddress& local) {
    if (!isValid())
        return false;
    const sockaddr_in sa = toSockaddr(local);
    if (::bind(m_handle, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0)
        return false;
    if (!m_bound)
        BoundSockets::add(m_handle);
    m_bound = true;
    return true;
}

bool Socket::listen() {
    return isValid() && ::listen(m_handle, kBacklog) == 0;
}

bool Socket::accept(Socket& out) {
    // A target that already owns a descriptor is refused, because overwriting its handle would
    // leak it.
    if (!isValid() || out.isValid())
        return false;
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
    // passed explicitly to match m_blocking.
    const int fd = ::accept4(m_handle, nullptr, nullptr, SOCK_CLOEXEC | (m_blocking ? 0 : SOCK_NONBLOCK));
    if (fd == -1)
        return false;
    out.m_handle = fd;
    out.m_blocking = m_blocking;
    return true;
}

bool Socket::shutdown(int how) {
    if (!isValid())
        return false;
    // 0 ends sending and 1 ends receiving, the reverse of the values of SHUT_RD and SHUT_WR on
    // Linux, so the argument cannot be passed straight through.
    const int mode = how == 0 ? SHUT_WR : how == 1 ? SHUT_RD : SHUT_RDWR;
    return ::shutdown(m_handle, mode) == 0;
}

bool Socket::setBlocking(bool blocking) {
    if (!isValid())
        return false;
    if (!setNonBlockingFlag(m_handle, !blocking))
        return false;
    // Recorded only after the system accepted the change, so the field keeps matching the
    // descriptor.
    m_blocking = blocking;
    return true;
}

bool Socket::hasError() const {
    if (!isValid())
        return true;
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it: a second call may report no error for the same failure. A
    // failing query counts as an error.
    if (getsockopt(m_handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return true;
    return error != 0;
}

bool Socket::setLinger(bool on, int seconds) {
    if (!isValid())
        return false;
    linger l{};
    l.l_onoff = on ? 1 : 0;
    // On with 0 seconds makes closing a TCP socket drop unsent data and send a reset.
    l.l_linger = seconds;
    return setsockopt(m_handle, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0;
}

bool Socket::setReuseAddress(bool on) {
    return setIntOption(m_handle, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}
bool Socket::setRecvBufferSize(int bytes) {
    return setIntOption(m_handle, SOL_SOCKET, SO_RCVBUF, bytes);
}
bool Socket::setSendBufferSize(int bytes) {
    return setIntOption(m_handle, SOL_SOCKET, SO_SNDBUF, bytes);
}
bool Socket::setNoDelay(bool on) {
    return setIntOption(m_handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int Socket::send(const jx::core::Binary& data, int offset, int length) {
    if (!isValid() || !rangeOk(data.length(), offset, length))
        return -1;
    return static_cast<int>(
        ::send(m_handle, data.data() + offset, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int Socket::send(const uint8_t* data, int length) {
    if (!isValid() || data == nullptr || length < 0)
        return -1;
    return static_cast<int>(::send(m_handle, data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int Socket::recv(jx::core::Binary& data, int offset, int length) {
    if (!isValid() || !rangeOk(data.length(), offset, length))
        return -1;
    // The buffer must already have room, as it is not resized: only the first bytes up to the
    // result are new. On TCP, 0 for a nonzero length means the peer ended its stream.
    return static_cast<int>(::recv(m_handle, data.data() + offset, static_cast<size_t>(length), 0));
}

int Socket::sendTo(const jx::core::Binary& data, int offset, int length, const SocketAddress& to) {
    if (!isValid() || !rangeOk(data.length(), offset, length))
        return -1;
    const sockaddr_in sa = toSockaddr(to);
    return static_cast<int>(::sendto(m_handle, data.data() + offset, static_cast<size_t>(length),
                                     MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)));
}

int Socket::recvFrom(jx::core::Binary& data, int offset, int length, SocketAddress* from) {
    if (!isValid() || !rangeOk(data.length(), offset, length))
        return -1;
    sockaddr_in sa{};
    socklen_t saLength = sizeof(sa);
    // A datagram longer than length is cut off and its remainder lost. Here 0 is an empty
    // datagram, not an end.
    const int n = static_cast<int>(::recvfrom(m_handle, data.data() + offset, static_cast<size_t>(length), 0,
                                              reinterpret_cast<sockaddr*>(&sa), &saLength));
    // The sender is written only on success; after a failure the caller's value is unchanged.
    if (n != -1 && from != nullptr)
        *from = sa.sin_family == AF_INET ? fromSockaddr(sa) : SocketAddress::any();
    return n;
}

SocketAddress Socket::localAddress() const {
    if (!isValid())
        return SocketAddress::any();
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    // A failed query and a non-IPv4 family both give the default address, so callers get no
    // separate error.
    if (getsockname(m_handle, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET)
        return SocketAddress::any();
    return fromSockaddr(sa);
}

SocketAddress Socket::peerAddress() const {
    if (!isValid())
        return SocketAddress::any();
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    if (getpeername(m_handle, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET)
        return SocketAddress::any();
    return fromSockaddr(sa);
}

bool Socket::poll(bool read, bool write, bool except, int timeoutMs) const {
    if (!isValid())
        return false;
    pollfd p{m_handle, detail::toPollBits(read, write, except), 0};
    // Errors and hang-ups wake the poll even when no flag is set, so true does not tell which
    // condition was met. A timeout of 0 returns at once and a negative one waits without limit.
    return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace jx::net
