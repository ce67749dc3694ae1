#pragma once

#include "platform/IPlatform.h"
#include "platform/LinuxDirectories.h"

namespace tunnel::platform {

// Linux: XDG directories, the kernel's routing notices for the network (NetworkMonitor), no lifecycle
// source (nothing on Linux announces a background; a host posts to the default centre itself), and the
// core's own random source (getrandom).
class LinuxPlatform : public IPlatform {
  public:
    const IDirectories& directories() const override { return m_directories; }
    std::unique_ptr<INetworkMonitor> makeNetworkMonitor(std::function<void()> onChange) override;
    std::unique_ptr<ILifecycleSource> makeLifecycleSource() override { return nullptr; }
    jx::core::RandomSource randomSource() const override { return nullptr; }

  private:
    LinuxDirectories m_directories;
};

}  // namespace tunnel::platform
