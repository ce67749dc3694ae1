#pragma once

#include <cstdint>

#include "jx/core/String.h"

namespace tunnel {

// A tunnel as the node knows it: its id and the protected target it leads to.
struct TunnelInfo {
    jx::core::String tunnelId;
    int64_t targetId = -1;
};

}  // namespace tunnel
