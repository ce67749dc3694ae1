#pragma once

#include <cstdint>

#include "jx/core/Array.h"
#include "jx/core/String.h"

namespace jx::net {

// IPv4 address as one number in host byte order (a.b.c.d is a<<24 | b<<16 | c<<8 | d); 0 means none or any.
class IpAddress {
  public:
    IpAddress() = default;
    explicit IpAddress(uint32_t value) : m_value(value) {}
    // Read as inet_addr reads it; text that is not an address gives 0.0.0.0.
    explicit IpAddress(const jx::core::String& text);
    virtual ~IpAddress() = default;
    IpAddress(const IpAddress&) = default;
    IpAddress& operator=(const IpAddress&) = default;

    uint32_t value() const { return m_value; }
    bool isAny() const { return m_value == 0; }
    // Dotted decimal.
    jx::core::String toString() const;

    // Every IPv4 address of the host, in a random order on every call; empty when the lookup fails.
    // Blocks the calling thread for as long as the resolver takes.
    static jx::core::Array<IpAddress> resolve(const jx::core::String& host);
    // The first of resolve(host), or 0.0.0.0.
    static IpAddress resolveFirst(const jx::core::String& host);

    friend bool operator==(const IpAddress& a, const IpAddress& b) { return a.m_value == b.m_value; }
    friend bool operator!=(const IpAddress& a, const IpAddress& b) { return a.m_value != b.m_value; }
    friend bool operator<(const IpAddress& a, const IpAddress& b) { return a.m_value < b.m_value; }

  private:
    uint32_t m_value = 0;
};

}  // namespace jx::net
