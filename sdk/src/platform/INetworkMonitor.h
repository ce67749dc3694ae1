#pragma once

namespace tunnel::platform {

// Watches the device's network and calls the onChange it was made with when a network that was gone
// may be usable again (an address, a default route, an interface that came up). Made and started when
// the lifecycle observer is installed, on the thread of that protect_start (under the SDK lock); stopped
// and destroyed by the uninstall. onChange may run on any thread but must not call stop; the library's
// reaction is only queued, so onChange never waits for the SDK lock.
class INetworkMonitor {
  public:
    virtual ~INetworkMonitor() = default;  // stops
    // False when the platform refuses (the monitor then stays stopped); true when running.
    virtual bool start() = 0;
    // When it returns, onChange is no longer running and will not be called again.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

}  // namespace tunnel::platform
