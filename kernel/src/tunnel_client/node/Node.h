#pragma once

#include "jx/core/String.h"
#include "jx/net/SocketAddress.h"

namespace tunnel {

// An edge node ("switch") a tunnel client may use: its control address and its class. The selection
// knows "bandwidth", "standard" (also an empty type) and "defence"; a node of any other type is used only
// as a last resort. Owned by the NodeManager. Immutable.
class Node {
  public:
    static constexpr const char* kBandwidth = "bandwidth";
    static constexpr const char* kStandard = "standard";
    static constexpr const char* kDefence = "defence";

    Node(const jx::net::SocketAddress& address, const jx::core::String& type)
        : m_address(address), m_type(type) {}
    virtual ~Node() = default;

    const jx::net::SocketAddress& address() const { return m_address; }
    const jx::core::String& type() const { return m_type; }
    bool isBandwidth() const { return m_type == kBandwidth; }
    bool isStandard() const { return m_type.isEmpty() || m_type == kStandard; }
    bool isDefence() const { return m_type == kDefence; }

  private:
    jx::net::SocketAddress m_address;
    jx::core::String m_type;
};

// A node address as log lines show it: the second and third parts of the dotted form become "*"
// ("203.0.113.7:8443" gives "203.*.*.7:8443").
jx::core::String maskedAddress(const jx::net::SocketAddress& address);

}  // namespace tunnel
