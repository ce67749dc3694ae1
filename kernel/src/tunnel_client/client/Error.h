#pragma once

#include <cstdint>

#include "jx/core/String.h"

namespace tunnel {

// Outcome of a failed tunnel operation. Code -1 with an empty message: the connection failed or closed
// before the operation completed; any other code is the node's "error_code" with its "error_msg".
struct Error {
    int32_t code = -1;
    jx::core::String message;
};

}  // namespace tunnel
