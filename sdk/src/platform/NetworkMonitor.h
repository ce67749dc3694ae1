#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace tunnel::platform {

// Stands in for the platform's reachability notices: listens to the kernel's routing notices (a netlink
// socket of the network namespace of the thread that calls start) on a thread of its own, and calls
// onChange when an address was added or a default route appeared, the moments a network that was gone
// may be usable again. Other notices (removals, other routes, links) are ignored. One call per batch
// of notices read together.
//
// Owns the socket, a wake-up descriptor and the thread; stop() ends the thread and closes both, so a
// stopped monitor holds nothing. start and stop from any thread, serialised by m_mutex; onChange runs
// on the monitor's thread and must not call stop. A child made by fork() must leave a monitor its parent
// started alone, undestroyed: the thread that stop joins runs only in the parent.
class NetworkMonitor {
  public:
    explicit NetworkMonitor(std::function<void()> onChange);
    ~NetworkMonitor();  // stops
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // False when the socket cannot be made (the monitor then stays stopped); true when running.
    bool start();
    void stop();
    bool isRunning() const;

  private:
    void _run(int netlink, int wake);  // the monitor's thread
    void _closeDescriptors();

    const std::function<void()> m_onChange;
    mutable std::mutex m_mutex;  // start and stop
    int m_netlink = -1;
    int m_wake = -1;  // an eventfd: written by stop
    std::thread m_thread;
};

}  // namespace tunnel::platform
