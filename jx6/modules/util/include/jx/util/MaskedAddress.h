#pragma once

#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "jx/net/SocketAddress.h"

namespace jx::util {

// An address as log lines write it, with the middle two octets hidden so that logs do not give the
// service's front and node addresses away: 10.20.30.40 is "10.*.*.40", with a port "10.*.*.40:8443".
jx::core::String maskedAddress(const jx::net::IpAddress& address);
jx::core::String maskedAddress(const jx::net::SocketAddress& address);

}  // namespace jx::util
