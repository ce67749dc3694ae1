/*
 * Encrypts and decrypts packet payloads with TEA under a key that changes with each salt. The
 * constructor derives the base key from the key text, keyFor() mixes in the salt, and the block
 * functions then treat every 8 bytes independently. The two cipher methods do not look at
 * m_enabled, so a caller has to ask enabled() first.
 */
#include "node/Cipher.h"

#include <mbedtls/md5.h>

namespace testbed {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kRounds = 16;

void encryptBlock(uint8_t* b, const uint32_t k[4]) {
    uint32_t l = getLE32(b);
    uint32_t r = getLE32(b + 4);
    uint32_t sum = 0;
    for (int i = 0; i < kRounds; ++i) {
        sum += kDelta;
        l += ((r << 4) + k[0]) ^ (r + sum) ^ ((r >> 5) + k[1]);
        r += ((l << 4) + k[2]) ^ (l + sum) ^ ((l >> 5) + k[3]);
    }
    putLE32(b, l);
    putLE32(b + 4, r);
}

void decryptBlock(uint8_t* b, const uint32_t k[4]) {
    uint32_t l = getLE32(b);
    uint32_t r = getLE32(b + 4);
    // Starts at the sum encryptBlock() ends with: 16 times the delta, modulo 2^32, is 0xE3779B90.
    // The rounds are then undone backwards, r before l.
    uint32_t sum = kDelta * kRounds;
    for (int i = 0; i < kRounds; ++i) {
        r -= ((l << 4) + k[2]) ^ (l + sum) ^ ((l >> 5) + k[3]);
        l -= ((r << 4) + k[0]) ^ (r + sum) ^ ((r >> 5) + k[1]);
        sum -= kDelta;
    }
    putLE32(b, l);
    putLE32(b + 4, r);
}

}  // namespace

std::string md5HexOf(const std::string& s) {
    unsigned char d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

PayloadCipher::PayloadCipher(const std::string& keyText) : m_enabled(!keyText.empty()) {
    if (!m_enabled)
        return;
    // The key bytes are the ASCII codes of the hex digits, not the values they stand for.
    std::string hex = md5HexOf(keyText);
    for (int i = 0; i < 16; ++i)
        m_key[i] = static_cast<uint8_t>(hex[static_cast<size_t>(8 + i)]);
}

std::string PayloadCipher::tunnelKeyText(const std::string& forwardKey, const std::string& tunnelId) {
    // An empty forward key must not be hashed: the empty result is what leaves the tunnel's cipher
    // disabled.
    return forwardKey.empty() ? std::string() : md5HexOf(forwardKey + tunnelId);
}

void PayloadCipher::keyFor(uint32_t salt, uint32_t k[4]) const {
    uint8_t key[16];
    // With salt 0x01020304, key bytes 0, 4, 8 and 12 are XORed with 0x04 and bytes 1, 5, 9 and 13
    // with 0x03.
    for (int i = 0; i < 16; ++i)
        key[i] = m_key[i] ^ static_cast<uint8_t>(salt >> (8 * (i % 4)));
    for (int i = 0; i < 4; ++i)
        k[i] = getLE32(key + 4 * i);
}

size_t PayloadCipher::encryptInPlace(uint8_t* p, size_t n, uint32_t salt) const {
    // An empty payload stays empty, without a count byte, and decrypt() accepts it in that form.
    if (n == 0)
        return 0;
    uint32_t k[4];
    keyFor(salt, k);
    // For n = 13 the pad is 3 and the result 17 bytes; for n = 16 the outer modulo turns 8 into 0,
    // again giving 17.
    size_t pad = (8 - n % 8) % 8;
    for (size_t i = 0; i < pad; ++i)
        p[n + i] = 0x2D;
    size_t blocks = n + pad;
    for (size_t at = 0; at < blocks; at += 8)
        encryptBlock(p + at, k);
    // Written after the loop and left unencrypted, because decrypt() needs the count before it has
    // a key schedule.
    p[blocks] = static_cast<uint8_t>(pad);
    return blocks + 1;
}

bool PayloadCipher::decrypt(const uint8_t* p, size_t n, uint32_t salt, Bytes& out) const {
    out.clear();
    if (n == 0)
        return true;
    int pad = static_cast<int8_t>(p[n - 1]);
    size_t blocks = n - 1;
    // A sender pads to whole blocks, so only 0 to 7 is a count; anything else is a wrong key or garbage.
    if (blocks % 8 != 0 || pad < 0 || pad > 7 || static_cast<size_t>(pad) > blocks)
        return false;
    uint32_t k[4];
    keyFor(salt, k);
    out.assign(p, p + blocks);
    for (size_t at = 0; at < blocks; at += 8)
        decryptBlock(out.data() + at, k);
    // Cannot wrap below zero, since a count above blocks was refused; 17 bytes with count 3 give
    // 13.
    out.resize(blocks - static_cast<size_t>(pad));
    return true;
}

}  // namespace testbed
