/*
 * Turns a byte range into lowercase hexadecimal digest text using Mbed TLS. The whole-buffer
 * overloads forward to the range overloads, which clamp the range, hash it into a local array of
 * the algorithm's size and pass that to lowerHex.
 */
#include "jx/core/Digest.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include <algorithm>

namespace jx::core {

namespace {

String lowerHex(const unsigned char* digest, int size) {
    static const char kDigits[] = "0123456789abcdef";
    std::u32string out;
    out.reserve(static_cast<size_t>(size) * 2);
    for (int i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xA7 gives "a7", so 16 digest bytes become 32
        // characters.
        out.push_back(static_cast<char32_t>(kDigits[digest[i] >> 4]));
        out.push_back(static_cast<char32_t>(kDigits[digest[i] & 0x0F]));
    }
    return String(std::move(out));
}

// The range forms clamp like String::substring; an empty range still digests (the empty input).
struct Range {
    const unsigned char* data;
    size_t size;
};

// start must be clamped first, because the limit for length is what remains after it and must not
// be negative. With 10 bytes, start 8 and length 5 give the last 2 bytes.
Range clampRange(const Binary& data, int start, int length) {
    start = std::clamp(start, 0, data.length());
    length = std::clamp(length, 0, data.length() - start);
    return {data.data() + start, static_cast<size_t>(length)};
}

}  // namespace

String md5Hex(const Binary& data) {
    return md5Hex(data, 0, data.length());
}

String md5Hex(const Binary& data, int start, int length) {
    const Range r = clampRange(data, start, length);
    unsigned char digest[16];
    mbedtls_md5_ret(r.data, r.size, digest);
    return lowerHex(digest, sizeof digest);
}

String sha1Hex(const Binary& data) {
    return sha1Hex(data, 0, data.length());
}

String sha1Hex(const Binary& data, int start, int length) {
    const Range r = clampRange(data, start, length);
    unsigned char digest[20];
    mbedtls_sha1_ret(r.data, r.size, digest);
    return lowerHex(digest, sizeof digest);
}

String sha256Hex(const Binary& data) {
    return sha256Hex(data, 0, data.length());
}

String sha256Hex(const Binary& data, int start, int length) {
    const Range r = clampRange(data, start, length);
    unsigned char digest[32];
    // The final 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_ret(r.data, r.size, digest, 0);
    return lowerHex(digest, sizeof digest);
}

}  // namespace jx::core
