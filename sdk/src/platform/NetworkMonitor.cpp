#include "platform/NetworkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tunnel::platform {

namespace {

constexpr size_t kBufferSize = 16384;

// Addresses of either family, routes (NetworkState picks out the default ones) and interfaces.
constexpr uint32_t kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

}  // namespace

NetworkMonitor::NetworkMonitor(std::function<void()> onChange, int quietMs)
    : m_onChange(std::move(onChange)), m_quietMs(quietMs) {}

NetworkMonitor::~NetworkMonitor() {
    stop();
}

bool NetworkMonitor::start() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_thread.joinable())
        return true;
    const int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink < 0)
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kGroups;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0 || ::bind(netlink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(netlink);
        if (wake >= 0)
            ::close(wake);
        return false;
    }
    // Learnt after the socket listens, so that nothing between the two is missed; a change in that
    // moment that the dump already shows passes for a refresh.
    m_known.clear();
    m_known.learnCurrent();
    m_netlink = netlink;
    m_wake = wake;
    m_thread = std::thread([this, netlink, wake] { _run(netlink, wake); });
    ::pthread_setname_np(m_thread.native_handle(), "protect.network");
    return true;
}

void NetworkMonitor::stop() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_thread.joinable())
        return;
    const uint64_t one = 1;
    while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
    _closeDescriptors();
}

void NetworkMonitor::_closeDescriptors() {
    ::close(m_netlink);
    ::close(m_wake);
    m_netlink = -1;
    m_wake = -1;
}

bool NetworkMonitor::isRunning() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_thread.joinable();
}

void NetworkMonitor::_run(int netlink, int wake) {
    using Clock = std::chrono::steady_clock;
    uint8_t buffer[kBufferSize];
    bool pending = false;  // a change not reported yet, held by the quiet interval
    std::optional<Clock::time_point> lastReport;
    for (;;) {
        int timeoutMs = -1;
        if (pending) {
            const int64_t quietFor =
                lastReport ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *lastReport)
                                 .count()
                           : m_quietMs;
            if (quietFor >= m_quietMs) {
                pending = false;
                lastReport = Clock::now();
                if (m_onChange)
                    m_onChange();
            } else {
                timeoutMs = static_cast<int>(m_quietMs - quietFor);
            }
        }
        pollfd fds[2] = {{netlink, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready == 0)
            continue;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        // POLLERR alone is an overrun, reported by the next recv as ENOBUFS.
        if (fds[0].revents & POLLNVAL)
            return;
        for (;;) {
            const ssize_t n = ::recv(netlink, buffer, sizeof buffer, 0);
            if (n > 0) {
                pending = m_known.apply(buffer, static_cast<size_t>(n)) || pending;
                continue;
            }
            // Notices were lost while the socket was full: any of them may have mattered, and what is
            // known is learnt again.
            if (n < 0 && errno == ENOBUFS) {
                m_known.clear();
                m_known.learnCurrent();
                pending = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
    }
}

}  // namespace tunnel::platform
