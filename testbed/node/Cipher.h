#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "node/Wire.h"

namespace testbed {

// Payload cipher of data messages: 16-round TEA over 8-byte blocks, padded with 0x2D to a multiple of 8,
// followed by one byte holding the pad count. The 16-byte key is characters 8..23 of the lower-case hex
// MD5 of the key text; every packet XORs byte i of the key with byte (i mod 4) of its sequence number
// (little-endian). A tunnel's key text is the hex MD5 of the forward key followed by the tunnel id.
class PayloadCipher {
  public:
    // Empty key text: no encryption.
    explicit PayloadCipher(const std::string& keyText);

    static std::string tunnelKeyText(const std::string& forwardKey, const std::string& tunnelId);

    bool enabled() const { return m_enabled; }
    // Encrypts the n bytes at p in place; p must have room for n + 8 bytes. Returns the new length.
    size_t encryptInPlace(uint8_t* p, size_t n, uint32_t salt) const;
    // False (out cleared) for input that is not 8k + 1 bytes or whose pad count does not fit.
    bool decrypt(const uint8_t* p, size_t n, uint32_t salt, Bytes& out) const;

  private:
    void keyFor(uint32_t salt, uint32_t k[4]) const;

    bool m_enabled;
    uint8_t m_key[16] = {};
};

// Lower-case hex MD5 of the bytes of s.
std::string md5HexOf(const std::string& s);

}  // namespace testbed
