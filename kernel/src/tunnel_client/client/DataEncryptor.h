#pragma once

#include <cstdint>

#include "jx/core/Binary.h"
#include "jx/core/String.h"

namespace tunnel {

// Cipher of forwarded payloads: the payload cipher (16-round TEA, pad-count byte) with a key derived from
// a key text and varied per packet by a salt (the packet's sequence number), so equal payloads never
// look equal on the wire. Built from empty text it has no key and every non-empty operation fails.
// Stateless after construction.
class DataEncryptor {
  public:
    explicit DataEncryptor(const jx::core::String& keyText);
    virtual ~DataEncryptor() = default;

    bool hasKey() const { return !m_key.isEmpty(); }
    // Empty input gives empty output and true.
    bool encrypt(jx::core::Binary& out, const jx::core::Binary& in, uint32_t salt) const;
    // Any malformed input clears out and returns false; never throws.
    bool decrypt(jx::core::Binary& out, const jx::core::Binary& in, uint32_t salt) const;

  private:
    // The base key with byte i XOR-ed with byte (i mod 4) of the little-endian salt.
    jx::core::Binary _keyFor(uint32_t salt) const;

    jx::core::Binary m_key;  // 16 ASCII bytes, or empty
};

}  // namespace tunnel
