/*
 * Joins the address text and the decimal port with a colon, and hands out one shared default
 * address.
 */
#include "jx/net/SocketAddress.h"

#include "jx/core/Number.h"

namespace jx::net {

jx::core::String SocketAddress::toString() const {
    return m_address.toString() + ":" + jx::core::Int32::format(static_cast<int32_t>(m_port));
}

const SocketAddress& SocketAddress::any() {
    static const SocketAddress anyAddress;
    return anyAddress;
}

}  // namespace jx::net
