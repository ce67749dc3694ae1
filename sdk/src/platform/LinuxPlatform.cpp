/*
 * Supplies the Linux platform: makeHostPlatform creates it, and the monitor it makes takes over
 * onChange and is returned unstarted.
 */
#include "platform/LinuxPlatform.h"

#include "platform/ILifecycleSource.h"
#include "platform/NetworkMonitor.h"

namespace tunnel::platform {

std::unique_ptr<INetworkMonitor> LinuxPlatform::makeNetworkMonitor(std::function<void()> onChange) {
    return std::make_unique<NetworkMonitor>(std::move(onChange));
}

std::unique_ptr<IPlatform> makeHostPlatform() {
    return std::make_unique<LinuxPlatform>();
}

}  // namespace tunnel::platform
