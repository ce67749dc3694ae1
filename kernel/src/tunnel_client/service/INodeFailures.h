#pragma once

#include "jx/net/SocketAddress.h"

namespace tunnel {

// Where the bind service reports a node that refused the tunnel, failed or fell silent: the node
// selection, which ranks the node and its /16 neighbours last for a while. Lives with its user, so that
// binding a tunnel names no selection. Selector thread only.
class INodeFailures {
  public:
    virtual void markFailed(const jx::net::SocketAddress& address) = 0;
    virtual ~INodeFailures() = default;
};

}  // namespace tunnel
