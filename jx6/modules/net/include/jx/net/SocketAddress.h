#pragma once

#include <cstdint>

#include "jx/net/IpAddress.h"

namespace jx::net {

// IPv4 endpoint: address and port, both in host order.
class SocketAddress {
  public:
    SocketAddress() = default;
    SocketAddress(const IpAddress& address, uint16_t port) : m_address(address), m_port(port) {}
    virtual ~SocketAddress() = default;
    SocketAddress(const SocketAddress&) = default;
    SocketAddress& operator=(const SocketAddress&) = default;

    const IpAddress& address() const { return m_address; }
    uint16_t port() const { return m_port; }
    bool isAny() const { return m_address.isAny() && m_port == 0; }
    // Dotted address, ":" and the decimal port.
    jx::core::String toString() const;

    // The shared 0.0.0.0:0 endpoint, returned where a lookup fails.
    static const SocketAddress& any();

    friend bool operator==(const SocketAddress& a, const SocketAddress& b) {
        return a.m_address == b.m_address && a.m_port == b.m_port;
    }
    friend bool operator!=(const SocketAddress& a, const SocketAddress& b) { return !(a == b); }
    friend bool operator<(const SocketAddress& a, const SocketAddress& b) {
        return a.m_address < b.m_address || (a.m_address == b.m_address && a.m_port < b.m_port);
    }

  private:
    IpAddress m_address;
    uint16_t m_port = 0;
};

}  // namespace jx::net
