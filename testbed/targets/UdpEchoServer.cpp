#include "targets/UdpEchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace testbed {

namespace {

constexpr int kPollMs = 50;
constexpr int kBatch = 64;
// Room for a burst of large datagrams that arrive while the previous ones are being answered (the
// kernel caps it at its own limit).
constexpr int kReceiveBuffer = 1 << 20;

}  // namespace

UdpEchoServer::~UdpEchoServer() {
    stop();
}

bool UdpEchoServer::start(const std::string& host, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return false;
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    int size = kReceiveBuffer;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_stop = false;
    m_thread = std::thread([this] { _run(); });
    return true;
}

void UdpEchoServer::stop() {
    if (m_thread.joinable()) {
        m_stop = true;
        m_thread.join();
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

void UdpEchoServer::_run() {
    pthread_setname_np(pthread_self(), "udp-echo");
    std::vector<uint8_t> buffer(65536);
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        // A bounded batch per wake-up, so that a sender that never pauses cannot hold off stop().
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t r =
                recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (r < 0)
                break;
            sendto(m_fd, buffer.data(), static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

}  // namespace testbed
