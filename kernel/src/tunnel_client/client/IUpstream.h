#pragma once

#include <cstdint>

#include "jx/core/Binary.h"

namespace tunnel {

// Where a downstream tunnel sends its packets: the tunnel connection to the bound node.
class IUpstream {
  public:
    virtual void send(const jx::core::Binary& packet) = 0;
    // Bytes handed to send() that the connection has not yet given to the system: what a node that
    // stopped reading makes us hold.
    virtual int64_t queuedBytes() const { return 0; }
    virtual ~IUpstream() = default;
};

}  // namespace tunnel
