#include "tunnel_launcher/encrypt/Tea.h"

#include <cstdint>

#include "jx/core/Digest.h"
#include "jx/core/Endian.h"

using jx::core::Binary;
using jx::core::String;

namespace tunnel {

namespace {

constexpr int kKeyLength = 16;
constexpr int kBlock = 8;
constexpr int kRounds = 16;
constexpr uint32_t kDelta = 0x9E3779B9u;
// The sum after the last enciphering round, where deciphering has to start.
constexpr uint32_t kDecryptSum = kDelta * kRounds;  // 0xE3779B90 modulo 2^32
constexpr uint8_t kPadByte = 0x2D;

struct Key {
    uint32_t k[4];
};

// Reads 16 bytes without a check; the callers have tested the key length by then.
Key readKey(const Binary& key) {
    Key out;
    for (int i = 0; i < 4; ++i) {
        out.k[i] = jx::core::readLE32(key.data() + 4 * i);
    }
    return out;
}

void encipherBlock(uint8_t* block, const Key& key) {
    uint32_t l = jx::core::readLE32(block);
    uint32_t r = jx::core::readLE32(block + 4);
    uint32_t sum = 0;
    for (int i = 0; i < kRounds; ++i) {
        sum += kDelta;
        l += ((r << 4) + key.k[0]) ^ (r + sum) ^ ((r >> 5) + key.k[1]);
        // This uses the l just changed, which is why decipherBlock has to undo r before l.
        r += ((l << 4) + key.k[2]) ^ (l + sum) ^ ((l >> 5) + key.k[3]);
    }
    jx::core::writeLE32(block, l);
    jx::core::writeLE32(block + 4, r);
}

void decipherBlock(uint8_t* block, const Key& key) {
    uint32_t l = jx::core::readLE32(block);
    uint32_t r = jx::core::readLE32(block + 4);
    uint32_t sum = kDecryptSum;
    for (int i = 0; i < kRounds; ++i) {
        r -= ((l << 4) + key.k[2]) ^ (l + sum) ^ ((l >> 5) + key.k[3]);
        l -= ((r << 4) + key.k[0]) ^ (r + sum) ^ ((r >> 5) + key.k[1]);
        // Lowered after use, mirroring the raise before use when enciphering.
        sum -= kDelta;
    }
    jx::core::writeLE32(block, l);
    jx::core::writeLE32(block + 4, r);
}

}  // namespace

bool teaEncrypt(Binary& out, const Binary& plain, const Binary& key) {
    if (key.length() != kKeyLength) {
        out.clear();
        return false;
    }
    if (plain.isEmpty()) {
        out.clear();
        return true;
    }
    // The outer modulo turns 8 into 0 for whole blocks: 13 bytes get 3 pad bytes, 16 get none.
    const int pad = (kBlock - plain.length() % kBlock) % kBlock;
    Binary result;
    result.reserve(plain.length() + pad + 1);
    result.append(plain);
    result.append(pad, kPadByte);
    const Key k = readKey(key);
    for (int i = 0; i < result.length(); i += kBlock) {
        encipherBlock(result.data() + i, k);
    }
    // Added after the loop, so the count stays unenciphered and the loop sees whole blocks only.
    // 13 plain bytes give 16 + 1 = 17.
    result.append(static_cast<uint8_t>(pad));
    out.swap(result);
    return true;
}

bool teaDecrypt(Binary& out, const Binary& cipher, const Binary& key) {
    if (key.length() != kKeyLength) {
        out.clear();
        return false;
    }
    if (cipher.isEmpty()) {
        out.clear();
        return true;
    }
    Binary result(cipher);
    // back() needs at least one byte, which the empty check above ensures.
    const int pad = result.bytes().back();
    result.bytes().pop_back();
    // A sender pads to the next block only: a larger count means a wrong key or garbled input, and
    // taking it would cut the tail off a text that seemed to decipher.
    if (result.length() % kBlock != 0 || pad >= kBlock || pad > result.length()) {
        out.clear();
        return false;
    }
    const Key k = readKey(key);
    for (int i = 0; i < result.length(); i += kBlock) {
        decipherBlock(result.data() + i, k);
    }
    // Of 17 input bytes 16 remain here; a count of 3 leaves the 13 plain ones.
    result.resize(result.length() - pad);
    out.swap(result);
    return true;
}

Binary deriveKey(const String& password) {
    // The hex digits serve as characters and are not decoded to 8 bytes, which gives the 16 bytes
    // both ciphers demand.
    const std::string hex = jx::core::md5Hex(jx::core::toUtf8(password)).substring(8, kKeyLength).utf8();
    return Binary(hex);
}

}  // namespace tunnel
