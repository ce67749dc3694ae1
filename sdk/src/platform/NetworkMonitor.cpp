#include "platform/NetworkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tunnel::platform {

namespace {

constexpr size_t kBufferSize = 16384;

// New addresses of either family, and routes, whose default ones are picked out below.
constexpr uint32_t kGroups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

bool isDefaultRoute(const nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    return route->rtm_dst_len == 0 && route->rtm_table == RT_TABLE_MAIN && route->rtm_type == RTN_UNICAST;
}

// Whether a batch of notices holds one that may bring a network back.
bool bringsNetwork(const uint8_t* data, ssize_t length) {
    int left = static_cast<int>(length);
    // The kernel's NLMSG_OK compares its unsigned length field with the signed count it is given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
#pragma GCC diagnostic pop
        if (header->nlmsg_type == RTM_NEWADDR)
            return true;
        if (header->nlmsg_type == RTM_NEWROUTE && isDefaultRoute(header))
            return true;
    }
    return false;
}

}  // namespace

NetworkMonitor::NetworkMonitor(std::function<void()> onChange) : m_onChange(std::move(onChange)) {}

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
    uint8_t buffer[kBufferSize];
    for (;;) {
        pollfd fds[2] = {{netlink, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        // POLLERR alone is an overrun, reported by the next recv as ENOBUFS.
        if (fds[0].revents & POLLNVAL)
            return;
        bool changed = false;
        for (;;) {
            const ssize_t n = ::recv(netlink, buffer, sizeof buffer, 0);
            if (n > 0) {
                changed = changed || bringsNetwork(buffer, n);
                continue;
            }
            // Notices were lost while the socket was full: any of them may have mattered.
            if (n < 0 && errno == ENOBUFS) {
                changed = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        if (changed && m_onChange)
            m_onChange();
    }
}

}  // namespace tunnel::platform
