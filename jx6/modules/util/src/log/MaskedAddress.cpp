#include "jx/util/MaskedAddress.h"

#include "jx/core/Number.h"

namespace jx::util {

namespace {

jx::core::String octet(uint32_t value) {
    return jx::core::Int32::format(static_cast<int32_t>(value & 0xFF));
}

}  // namespace

jx::core::String maskedAddress(const jx::net::IpAddress& address) {
    const uint32_t value = address.value();
    return octet(value >> 24) + ".*.*." + octet(value);
}

jx::core::String maskedAddress(const jx::net::SocketAddress& address) {
    return maskedAddress(address.address()) + ":" +
           jx::core::Int32::format(static_cast<int32_t>(address.port()));
}

}  // namespace jx::util
