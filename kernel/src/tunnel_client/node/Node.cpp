/*
 * Masks the middle of a dotted address for display; text with three or fewer dot-separated parts
 * comes back unchanged.
 */
#include "node/Node.h"

#include "jx/core/Strings.h"

namespace tunnel {

jx::core::String maskedAddress(const jx::net::SocketAddress& address) {
    const jx::core::String text = address.toString();
    jx::core::Strings parts = jx::core::Strings::split(text, ".");
    if (parts.count() <= 3)
        return text;
    parts[1] = "*";
    parts[2] = "*";
    return parts.join(".");
}

}  // namespace tunnel
