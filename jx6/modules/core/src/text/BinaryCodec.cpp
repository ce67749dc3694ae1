// Hexadecimal and Base64 text forms of Binary. Both decoders are lenient on purpose: a wrong digit reads
// as 0 and only a wrong length gives an empty result.
#include <cstddef>

#include "jx/core/Binary.h"

namespace jx::core {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Accepts both letter cases, although toHex() writes capitals only.
int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

int base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

}  // namespace

// Writes the high four bits first, so byte 0x3F becomes "3F".
String Binary::toHex(const Binary& data) {
    std::u32string out;
    out.reserve(data.bytes().size() * 2);
    for (uint8_t b : data.bytes()) {
        out.push_back(static_cast<char32_t>(kHexDigits[b >> 4]));
        out.push_back(static_cast<char32_t>(kHexDigits[b & 0x0F]));
    }
    return String(std::move(out));
}

Binary Binary::fromHex(const String& text) {
    const Binary utf8 = toUtf8(text);
    const std::vector<uint8_t>& in = utf8.bytes();
    // The length is counted in UTF-8 bytes, not characters, so a character outside ASCII counts
    // more than once.
    if (in.size() % 2 != 0)
        return Binary();
    std::vector<uint8_t> out;
    out.reserve(in.size() / 2);
    for (size_t i = 0; i < in.size(); i += 2)
        out.push_back(static_cast<uint8_t>((hexValue(in[i]) << 4) | hexValue(in[i + 1])));
    return Binary(std::move(out));
}

String Binary::toBase64(const Binary& data) {
    const std::vector<uint8_t>& in = data.bytes();
    std::u32string out;
    // Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes form 24 bits, which are cut into four 6-bit digits from the top: 4D 61 6E
        // becomes "TWFu".
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(static_cast<char32_t>(kBase64Alphabet[(v >> 18) & 63]));
        out.push_back(static_cast<char32_t>(kBase64Alphabet[(v >> 12) & 63]));
        out.push_back(static_cast<char32_t>(kBase64Alphabet[(v >> 6) & 63]));
        out.push_back(static_cast<char32_t>(kBase64Alphabet[v & 63]));
    }
    const size_t rest = in.size() - i;
    // One or two bytes are left over. Missing low bits stay 0 and '=' fills the group to four
    // characters: 4D gives "TQ==" and 4D 61 gives "TWE=".
    if (rest > 0) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2)
            v |= uint32_t{in[i + 1]} << 8;
        out.push_back(static_cast<char32_t>(kBase64Alphabet[(v >> 18) & 63]));
        out.push_back(static_cast<char32_t>(kBase64Alphabet[(v >> 12) & 63]));
        out.push_back(rest == 2 ? static_cast<char32_t>(kBase64Alphabet[(v >> 6) & 63]) : U'=');
        out.push_back(U'=');
    }
    return String(std::move(out));
}

Binary Binary::fromBase64(const String& text) {
    const Binary utf8 = toUtf8(text);
    const std::vector<uint8_t>& in = utf8.bytes();
    if (in.size() % 4 != 0)
        return Binary();
    size_t n = in.size();
    // Only trailing '=' signs are padding; one further inside is decoded as a digit of value 0.
    while (n > 0 && in[n - 1] == '=')
        --n;
    // Whole bytes only, which drops the filler bits: "TWE=" has 3 digits, so 18 / 8 = 2 bytes.
    const size_t outLength = n * 6 / 8;
    std::vector<uint8_t> out;
    out.reserve(outLength);
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < n && out.size() < outLength; ++i) {
        // bits holds the bits not yet written and held counts them. For "TWE=", T and W (19, 22)
        // make 1238 with 12 bits held; 1238 >> 4 gives 4D, and the low 4 bits, value 6, wait for
        // the next digit.
        bits = (bits << 6) | static_cast<uint32_t>(base64Value(in[i]));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<uint8_t>(bits >> held));
            // Clears the bits already written, so the accumulator stays small however long the
            // input is.
            bits &= (1u << held) - 1;
        }
    }
    return Binary(std::move(out));
}

}  // namespace jx::core
