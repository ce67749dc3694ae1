#include "targets/TargetServer.h"

#include <arpa/inet.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace testbed {

TargetServer::TargetServer(Service service) : m_service(std::move(service)) {}

TargetServer::~TargetServer() {
    stop();
}

bool TargetServer::start(const std::string& host, uint16_t port) {
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listenFd, 512) != 0) {
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    // With port 0 the kernel picks a free port, so the real one is read back from the socket.
    socklen_t len = sizeof addr;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Cleared before the thread starts; after an earlier stop() the new accept loop would
    // otherwise end at once.
    m_stop = false;
    m_acceptor = std::thread([this] { _acceptLoop(); });
    return true;
}

void TargetServer::stop() {
    if (!m_acceptor.joinable())
        return;
    m_stop = true;
    m_acceptor.join();
    close(m_listenFd);
    m_listenFd = -1;
    Workers workers;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (int fd : m_open)
            shutdown(fd, SHUT_RDWR);
        workers.swap(m_workers);
        m_done.clear();
    }
    for (auto& t : workers)
        t.join();
    // Workers that ended after the swap named themselves in the list just joined.
    std::lock_guard<std::mutex> lock(m_lock);
    m_done.clear();
}

void TargetServer::_acceptLoop() {
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(m_lock);
        for (Workers::iterator done : m_done) {
            done->join();  // it only returns from _serve, having let go of the lock
            m_workers.erase(done);
        }
        m_done.clear();
        m_open.insert(fd);
        // The worker names itself as done under the lock, so not before it is stored here.
        const Workers::iterator self = m_workers.emplace(m_workers.end());
        *self = std::thread([this, fd, self] { _serve(fd, self); });
    }
}

void TargetServer::_serve(int fd, Workers::iterator self) {
    pthread_setname_np(pthread_self(), "target");
    m_service(fd);
    std::lock_guard<std::mutex> lock(m_lock);
    m_open.erase(fd);
    close(fd);
    m_done.push_back(self);
}

void serveEcho(int fd) {
    uint8_t buffer[65536];
    for (;;) {
        // Echoes whatever has arrived, without framing; 0 (the peer has finished sending) or an
        // error ends the service.
        ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r <= 0 || !sendAll(fd, buffer, static_cast<size_t>(r)))
            return;
    }
}

namespace {

// 'u': takes n bytes, answers the count (8 bytes, LE). 'd': sends n bytes of a fixed pattern. Neither
// hashes, so a benchmark measures the path rather than the digest. False when the peer broke off.
bool serveCount(int fd, uint8_t command, uint64_t n, std::vector<uint8_t>& buffer) {
    if (command == 'u') {
        uint64_t got = 0;
        while (got < n) {
            ssize_t r = recv(fd, buffer.data(), std::min<uint64_t>(n - got, buffer.size()), 0);
            if (r <= 0)
                return false;
            got += static_cast<uint64_t>(r);
        }
        uint8_t count[8];
        for (int i = 0; i < 8; ++i)
            count[i] = static_cast<uint8_t>(got >> (8 * i));
        return sendAll(fd, count, sizeof count);
    }
    uint64_t state = 1;
    fillPattern(state, buffer.data(), buffer.size());
    while (n > 0) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, buffer.size()));
        if (!sendAll(fd, buffer.data(), chunk))
            return false;
        n -= chunk;
    }
    return true;
}

// One command of the source and sink with its answer; false when the peer closed, broke off or sent
// something else.
bool serveHashCommand(int fd, std::vector<uint8_t>& buffer) {
    uint8_t head[9];
    if (!recvAll(fd, head, sizeof head))
        return false;
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
        n |= static_cast<uint64_t>(head[1 + i]) << (8 * i);
    if (head[0] == 'u' || head[0] == 'd')
        return serveCount(fd, head[0], n, buffer);
    Sha256 sha;
    if (head[0] == 'U') {
        while (n > 0) {
            ssize_t r = recv(fd, buffer.data(), std::min<uint64_t>(n, buffer.size()), 0);
            if (r <= 0)
                return false;
            sha.update(buffer.data(), static_cast<size_t>(r));
            n -= static_cast<uint64_t>(r);
        }
    } else if (head[0] == 'D') {
        uint8_t seedBytes[8];
        if (!recvAll(fd, seedBytes, sizeof seedBytes))
            return false;
        uint64_t state = 0;
        for (int i = 0; i < 8; ++i)
            state |= static_cast<uint64_t>(seedBytes[i]) << (8 * i);
        while (n > 0) {
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, buffer.size()));
            fillPattern(state, buffer.data(), chunk);
            sha.update(buffer.data(), chunk);
            if (!sendAll(fd, buffer.data(), chunk))
                return false;
            n -= chunk;
        }
    } else {
        return false;
    }
    const std::string digest = sha.finish();
    return sendAll(fd, reinterpret_cast<const uint8_t*>(digest.data()), digest.size());
}

}  // namespace

void serveHash(int fd) {
    std::vector<uint8_t> buffer(262144);
    // Commands follow one another on a connection until the peer closes it, so a benchmark can measure
    // transfers on a connection that is already warm. Reading the next command is also what keeps an
    // answer from being cut off by our own close.
    while (serveHashCommand(fd, buffer)) {
    }
}

// An xorshift generator: each step yields 8 bytes, low byte first, and state carries over to the
// next call. Every call begins with a new step, so 8 + 8 bytes give the same data as 16, but 4 +
// 12 do not.
void fillPattern(uint64_t& state, uint8_t* p, size_t n) {
    // Zero would stay zero through every shift and xor, giving nothing but zero bytes.
    if (state == 0)
        state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; ++i) {
        if ((i & 7) == 0) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
        }
        p[i] = static_cast<uint8_t>(state >> (8 * (i & 7)));
    }
}

Sha256::Sha256() : m_ctx(std::make_unique<mbedtls_sha256_context>()) {
    mbedtls_sha256_init(m_ctx.get());
    mbedtls_sha256_starts_ret(m_ctx.get(), 0);
}

Sha256::~Sha256() {
    mbedtls_sha256_free(m_ctx.get());
}

void Sha256::update(const uint8_t* p, size_t n) {
    mbedtls_sha256_update_ret(m_ctx.get(), p, n);
}

// Returns the 32 raw bytes, not hex, so the string may contain zero bytes. The context is not
// restarted, so one object makes one digest.
std::string Sha256::finish() {
    unsigned char digest[32];
    mbedtls_sha256_finish_ret(m_ctx.get(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that could end the process.
bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t s = send(fd, p, n, MSG_NOSIGNAL);
        if (s < 0 && errno == EINTR)
            continue;
        if (s <= 0)
            return false;
        p += s;
        n -= static_cast<size_t>(s);
    }
    return true;
}

// Also false when the peer closes before n bytes have come; p may then be partly filled.
bool recvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Blocks until connected. The host is a numeric IPv4 address, as no name lookup is done. The
// caller owns the returned descriptor; -1 means the connection failed.
int connectTo(const std::string& host, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace testbed
