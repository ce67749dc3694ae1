#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "platform/INetworkMonitor.h"
#include "platform/NetworkState.h"

namespace tunnel::platform {

// The Linux INetworkMonitor (made by LinuxPlatform), standing in for a platform's reachability notices:
// listens to the kernel's routing notices (a netlink socket of the network namespace of the thread that
// calls start) on a thread of its own, and calls
// onChange when the network changed in a way that may make a network that was gone usable again: an
// address that was not there, a default route that is new or leads elsewhere, an interface that came up
// (NetworkState keeps what is known, learnt when it starts). Refreshes of what is known (DHCP renewals,
// router advertisements), removals and other routes are ignored. The calls are rate-limited: at most one
// per quiet interval (10 s, the longest a node selection lasts), and a change within it is reported
// once when it ends, so a flapping network cannot make every device select on every notice.
//
// Owns the socket, a wake-up descriptor and the thread; stop() ends the thread and closes both, so a
// stopped monitor holds nothing. start and stop from any thread, serialised by m_mutex; onChange runs
// on the monitor's thread and must not call stop. A child made by fork() must leave a monitor its parent
// started alone, undestroyed: the thread that stop joins runs only in the parent.
class NetworkMonitor : public INetworkMonitor {
  public:
    static constexpr int kQuietMs = 10000;

    explicit NetworkMonitor(std::function<void()> onChange, int quietMs = kQuietMs);
    ~NetworkMonitor() override;  // stops
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // False when the socket cannot be made (the monitor then stays stopped); true when running.
    bool start() override;
    void stop() override;
    bool isRunning() const override;

  private:
    void _run(int netlink, int wake);  // the monitor's thread
    void _closeDescriptors();

    const std::function<void()> m_onChange;
    const int m_quietMs;
    NetworkState m_known;        // learnt by start, then the monitor's thread's
    mutable std::mutex m_mutex;  // start and stop
    int m_netlink = -1;
    int m_wake = -1;  // an eventfd: written by stop
    std::thread m_thread;
};

}  // namespace tunnel::platform
