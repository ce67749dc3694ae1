#pragma once

#include <cstdint>

#include "tunnel_client/client/LoginInfo.h"

namespace jx::net {
class SocketEventSelector;
}
namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

class ForwardTunnel;
class NodeManager;
class NodeSelectService;
class UpstreamBindService;

// What the services of one tunnel client reach each other through; the TunnelClient implements it and
// owns everything it hands out. Selector thread only.
class ITunnelContext {
  public:
    virtual jx::util::ILogRecorder* log() = 0;
    virtual jx::net::SocketEventSelector* selector() = 0;
    virtual const LoginInfo& loginInfo() const = 0;
    virtual int64_t targetId() const = 0;
    virtual NodeManager* nodeManager() = 0;
    virtual ForwardTunnel* downstream() = 0;
    virtual UpstreamBindService* upstreamBindService() = 0;
    virtual NodeSelectService* nodeSelectService() = 0;
    virtual ~ITunnelContext() = default;
};

}  // namespace tunnel
