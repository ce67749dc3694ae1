#pragma once

#include <functional>
#include <memory>

#include "jx/core/RandomSource.h"

namespace tunnel::platform {

class IDirectories;
class ILifecycleSource;
class INetworkMonitor;

// Everything the library needs from its host platform besides POSIX (sockets, poll and epoll, threads,
// files and locks), in one place: a port implements this and its parts, and nothing else in the library
// calls the platform for these (docs/porting.md). The Linux one is LinuxPlatform.
class IPlatform {
  public:
    virtual ~IPlatform() = default;

    // Lives as long as the platform.
    virtual const IDirectories& directories() const = 0;
    // A stopped monitor calling onChange once running; null when the platform has none (a change then
    // reaches the tunnels only when a host posts kNetworkDidChangeNotification itself).
    virtual std::unique_ptr<INetworkMonitor> makeNetworkMonitor(std::function<void()> onChange) = 0;
    // A stopped source of the host application's lifecycle notices; null when the host posts them itself.
    virtual std::unique_ptr<ILifecycleSource> makeLifecycleSource() = 0;
    // Where Random() seeds and GUID draws come from (jx/core/RandomSource.h); null keeps the core's own,
    // the kernel's generator.
    virtual jx::core::RandomSource randomSource() const = 0;
};

// The platform this build was made for; each platform's implementation file defines it
// (LinuxPlatform.cpp on Linux).
std::unique_ptr<IPlatform> makeHostPlatform();

// The platform in force: made with makeHostPlatform at library load unless one was installed. Under the
// SDK lock, or before any session exists.
IPlatform& hostPlatform();
// Puts platform in force (and its random source into the core); null puts makeHostPlatform's back.
// Under the SDK lock, while no session is started: what the previous one made stays in use until the
// next start. Tests install fakes with it.
void installHostPlatform(std::unique_ptr<IPlatform> platform);

}  // namespace tunnel::platform
