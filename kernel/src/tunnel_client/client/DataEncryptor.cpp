#include "tunnel_client/client/DataEncryptor.h"

#include "tunnel_launcher/encrypt/Tea.h"

namespace tunnel {

DataEncryptor::DataEncryptor(const jx::core::String& keyText) {
    if (!keyText.isEmpty())
        m_key = deriveKey(keyText);
}

jx::core::Binary DataEncryptor::_keyFor(uint32_t salt) const {
    jx::core::Binary key = m_key;
    // Salt 0x04030201 XORs key bytes 0 to 3 with 1, 2, 3 and 4, then repeats from byte 4; an empty
    // key stays empty.
    for (int i = 0; i < key.length(); ++i)
        key.data()[i] ^= static_cast<uint8_t>(salt >> (8 * (i % 4)));
    return key;
}

bool DataEncryptor::encrypt(jx::core::Binary& out, const jx::core::Binary& in, uint32_t salt) const {
    return teaEncrypt(out, in, _keyFor(salt));
}

bool DataEncryptor::decrypt(jx::core::Binary& out, const jx::core::Binary& in, uint32_t salt) const {
    return teaDecrypt(out, in, _keyFor(salt));
}

}  // namespace tunnel
