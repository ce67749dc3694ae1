#pragma once

#include "jx/core/Binary.h"

namespace tunnel {

// Where the tunnel connection to the bound node hands the node's packets: the downstream tunnel.
// Lives here, with its user, so the wire to a node never names the tunnel above it.
class IDownstream {
  public:
    virtual void receive(const jx::core::Binary& packet) = 0;
    virtual ~IDownstream() = default;
};

}  // namespace tunnel
