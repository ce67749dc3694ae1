#include "tunnel_client/node/Node.h"

#include "jx/util/MaskedAddress.h"

namespace tunnel {

jx::core::String maskedAddress(const jx::net::SocketAddress& address) {
    return jx::util::maskedAddress(address);
}

}  // namespace tunnel
