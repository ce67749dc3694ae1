/*
 * Converts between UTF-8 bytes and 32-bit strings, refusing malformed input as a whole instead of
 * substituting characters. The public functions wrap decode and encode; those returning bool
 * report failure, while those returning a value give an empty result that looks the same as empty
 * input.
 */
#include <cstring>

#include "jx/core/Binary.h"

namespace jx::core {

namespace {

// Surrogates, U+D800 to U+DFFF, are reserved for UTF-16 pairs and are not characters themselves.
bool isScalar(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Strict RFC 3629 decoding: overlong forms, surrogates and values above U+10FFFF are malformed.
bool decode(const uint8_t* p, size_t n, std::u32string& out) {
    // On failure out may hold the characters decoded so far, so callers pass a local string and
    // drop it. One character takes at least one byte, so n is enough room.
    out.clear();
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int extra;
        char32_t c;
        // The smallest value that needs this sequence length; anything below it is an overlong
        // form. C0 80 decodes to 0, below 0x80, and is refused.
        char32_t min;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, min = 0x10000;
        } else {
            // A continuation byte in lead position, or a byte from 0xF8 up, cannot start a
            // sequence.
            return false;
        }
        if (i + static_cast<size_t>(extra) >= n)
            return false;  // truncated sequence
        for (int k = 1; k <= extra; ++k) {
            uint8_t t = p[i + static_cast<size_t>(k)];
            if ((t & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC runs through 0x02 and 0x82 to 0x20AC.
            c = (c << 6) | (t & 0x3F);
        }
        if (c < min || !isScalar(c))
            return false;
        out.push_back(c);
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

// Writes straight into the caller's bytes, so a failure clears them to leave no partial text.
// U+20AC becomes E2 82 AC.
bool encode(const std::u32string& in, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(in.size());
    for (char32_t c : in) {
        if (!isScalar(c)) {
            out.clear();
            return false;
        }
        if (c < 0x80) {
            out.push_back(static_cast<uint8_t>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<uint8_t>(0xC0 | (c >> 6)));
            out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<uint8_t>(0xE0 | (c >> 12)));
            out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<uint8_t>(0xF0 | (c >> 18)));
            out.push_back(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

}  // namespace

String fromUtf8(const char* data, int length) {
    std::u32string s;
    if (!data || length <= 0)
        return String();
    if (!decode(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length), s))
        return String();
    return String(std::move(s));
}

String fromUtf8(const Binary& data) {
    return fromUtf8(reinterpret_cast<const char*>(data.data()), data.length());
}

// Returns true with an empty out for empty input, and false with an empty out for malformed input.
bool fromUtf8(const Binary& data, String& out) {
    out.clear();
    if (data.isEmpty())
        return true;
    std::u32string s;
    if (!decode(data.data(), static_cast<size_t>(data.length()), s))
        return false;
    out = String(std::move(s));
    return true;
}

bool toUtf8(const String& text, Binary& out) {
    out.clear();
    return encode(text.str(), out.bytes());
}

Binary toUtf8(const String& text) {
    Binary out;
    toUtf8(text, out);
    return out;
}

}  // namespace jx::core
