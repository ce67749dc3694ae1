#pragma once

#include "jx/core/Binary.h"

namespace tunnel {

// Where the tunnel connection to the bound node hands the node's packets: the downstream tunnel.
// Lives here, with its user, so the wire to a node never names the tunnel above it.
class IDownstream {
  public:
    // False when the packet breaks the tunnel's rules in a way only a faulty node can (an acknowledgement
    // of a packet never sent): the connection that carried it is to be left as a dead node's.
    virtual bool receive(const jx::core::Binary& packet) = 0;
    // The connection gave queued bytes to the system: it may take more.
    virtual void upstreamDrained() {}
    virtual ~IDownstream() = default;
};

}  // namespace tunnel
