#pragma once

#include "jx/core/String.h"

namespace tunnel {

// The client's credentials on every node: the token the service's API gave out and the SDK version.
struct LoginInfo {
    jx::core::String clientToken;
    jx::core::String clientVersion;
};

}  // namespace tunnel
