#pragma once

#include "jx/core/Binary.h"

namespace tunnel {

// Where a downstream tunnel sends its packets: the tunnel connection to the bound node.
class IUpstream {
  public:
    virtual void send(const jx::core::Binary& packet) = 0;
    virtual ~IUpstream() = default;
};

}  // namespace tunnel
