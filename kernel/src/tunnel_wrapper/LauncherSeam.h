#pragma once

#include <functional>
#include <memory>

#include "jx/core/Array.h"
#include "jx/core/String.h"
#include "jx/net/URL.h"

namespace jx::net {
class SocketEventSelector;
}
namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

// What the wrapper needs of the launcher, and how it gets one. The wrapper knows only this interface: it
// creates the launcher on its worker thread through the installed factory, the SDK installs the build's
// own launcher once, and tests install stand-ins over it.

// The API settings, from the embedded configuration keys "u", "h" and "e".
struct ApiSettings {
    jx::net::URL apiUrl;
    jx::core::Array<jx::core::Array<jx::core::String>> hostGroups;
    jx::core::String encryptorChain;
};

struct LaunchSettings {
    jx::core::String accessKey;
    jx::core::String forwardKey;  // empty: forward data is not enciphered
    jx::core::String clientVersion;
    bool fastTick = false;
};

struct LauncherStatus {
    int clientCount = 0;
    int readyCount = 0;
};

// Everything the launcher's constructor receives. The recorder and the selector are borrowed and
// outlive the launcher.
struct LauncherArgs {
    jx::util::ILogRecorder* recorder = nullptr;
    jx::net::SocketEventSelector* selector = nullptr;
    jx::core::String propertiesPath;
    ApiSettings api;
    LaunchSettings launch;
};

// Created, ticked and destroyed on the wrapper's worker thread only.
class ILauncher {
  public:
    virtual ~ILauncher() = default;
    virtual bool hasClients() const = 0;
    virtual void tick() = 0;
    // Milliseconds until tick() has timed work (negative: none); the worker waits no longer. A launcher
    // that does not say is ticked every 100 ms.
    virtual int nextDeadline() const { return 100; }
    // The device's network changed (a launcher without use for it ignores it).
    virtual void networkChanged() {}
    virtual LauncherStatus status() const = 0;
    // Why the start-up could not obtain targets; "" otherwise.
    virtual jx::core::String errorText() const = 0;
};

// Builds a launcher; its constructor does the account calls and creates the clients before it returns.
using LauncherFactory = std::function<std::unique_ptr<ILauncher>(const LauncherArgs&)>;

// Installs the build's own launcher, used when no override is installed. The SDK calls it once, before
// its first wrapper. Any thread.
void setDefaultLauncherFactory(LauncherFactory factory);
// Installs an override used by every wrapper created afterwards; an empty one restores the default.
// Any thread; wrappers being created at that moment see the old or the new one.
void setLauncherFactory(LauncherFactory factory);
// Calls the override, else the default; a wrapper created with neither installed is a broken invariant
// (worker thread).
std::unique_ptr<ILauncher> createLauncher(const LauncherArgs& args);

}  // namespace tunnel
