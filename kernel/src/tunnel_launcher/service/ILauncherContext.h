#pragma once

#include "tunnel_wrapper/LauncherSeam.h"

namespace jx::net {
class SocketEventSelector;
}
namespace jx::util {
class IHttpAccess;
class ILogRecorder;
}  // namespace jx::util

namespace tunnel {

class EncryptedProperties;

// The launcher's shared objects, as the account service reaches them. Every pointer is owned by the
// launcher (or borrowed by it) and lives as long as the launcher. Worker thread, except httpAccess(),
// whose requests are serialised and may come from any thread.
class ILauncherContext {
  public:
    virtual jx::util::ILogRecorder* logRecorder() = 0;
    virtual jx::net::SocketEventSelector* selector() = 0;
    virtual jx::util::IHttpAccess* httpAccess() = 0;
    virtual EncryptedProperties* properties() = 0;
    virtual const ApiSettings& apiSettings() const = 0;
    virtual const LaunchSettings& launchSettings() const = 0;
    virtual ~ILauncherContext() = default;
};

}  // namespace tunnel
