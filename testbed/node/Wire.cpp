/*
 * Turns dictionaries and tunnel packets into wire bytes and parses them back. A channel packet
 * starts as a zeroed header from channelPacket(), gets its body fields written at fixed offsets,
 * and can be wrapped by dataFrame(); putDataFrameHead() writes the same layout straight into a
 * buffer that already holds the payload. Sequence numbers stay out of the builders, except for
 * acknowledgements, and are put in later by stampSeq(). The functions share no state, so each
 * result depends on the arguments alone.
 */
#include "node/Wire.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

namespace testbed {

namespace {

// The size field counts itself as well as the prefix and body: a 6-byte acknowledgement gives 4 +
// 2 + 6 = 12, written as 0C 00 00 00.
Bytes frameWith(uint8_t kind, const uint8_t* body, size_t n) {
    Bytes frame(kFrameHeader + kPrefix + n);
    putLE32(frame.data(), static_cast<uint32_t>(frame.size()));
    frame[4] = 0x01;
    frame[5] = kind;
    if (n > 0)
        std::copy(body, body + n, frame.begin() + kFrameHeader + kPrefix);
    return frame;
}

// The zero fill matters: bytes 2 to 5 are the sequence number, which must read 0 until the packet
// is stamped. The body starts at offset 8.
Bytes channelPacket(uint8_t kind, uint8_t type, uint16_t channel, size_t bodyLength) {
    Bytes p(packet::kHeader + bodyLength, 0);
    p[0] = kind;
    p[1] = type;
    putLE16(p.data() + 6, channel);
    return p;
}

std::string hex(const unsigned char* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string md5Hex(const std::string& s) {
    unsigned char d[16];
    mbedtls_md5_ret(bytesOf(s), s.size(), d);
    return hex(d, sizeof d);
}

std::string sha1Hex(const std::string& s) {
    unsigned char d[20];
    mbedtls_sha1_ret(bytesOf(s), s.size(), d);
    return hex(d, sizeof d);
}

std::string sha256Hex(const std::string& s) {
    unsigned char d[32];
    // The last argument 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_ret(bytesOf(s), s.size(), d, 0);
    return hex(d, sizeof d);
}

}  // namespace

// A key must not contain a zero byte, since the first one ends it when decoding. Values carry
// their length and may hold any bytes.
Bytes encodeDict(const Dict& dict) {
    Bytes out;
    for (const auto& [key, value] : dict) {
        out.insert(out.end(), key.begin(), key.end());
        out.push_back(0x00);
        uint8_t len[4];
        putLE32(len, static_cast<uint32_t>(value.size()));
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

Dict decodeDict(const uint8_t* p, size_t n) {
    Dict dict;
    size_t at = 0;
    while (at < n) {
        size_t zero = at;
        while (zero < n && p[zero] != 0x00)
            ++zero;
        // The zero byte and the four length bytes must all be there before the length is read.
        if (zero == n || zero + 5 > n)
            break;
        int32_t length = static_cast<int32_t>(getLE32(p + zero + 1));
        // The sign is tested before the cast, because a negative length would become a huge size_t
        // and could wrap the sum past the bounds check.
        if (length < 0 || zero + 5 + static_cast<size_t>(length) > n)
            break;
        const char* key = reinterpret_cast<const char*>(p + at);
        const char* value = reinterpret_cast<const char*>(p + zero + 5);
        dict[std::string(key, zero - at)] = std::string(value, static_cast<size_t>(length));
        // For key "a" and value "xy" (61 00 02 00 00 00 78 79), zero is 1 and length 2, so the
        // next entry starts at 1 + 5 + 2 = 8.
        at = zero + 5 + static_cast<size_t>(length);
    }
    return dict;
}

Bytes dictFrame(const Dict& dict) {
    Bytes body = encodeDict(dict);
    return frameWith(kKindDictionary, body.data(), body.size());
}

Bytes dataFrame(const Bytes& packet) {
    return frameWith(kKindData, packet.data(), packet.size());
}

Bytes ackPacket(uint32_t seq) {
    Bytes p(6);
    p[0] = packet::kAckKind;
    p[1] = 1;
    putLE32(p.data() + 2, seq);
    return p;
}

Bytes openPacket(uint16_t channel, uint16_t localPort, uint8_t kind) {
    Bytes p = channelPacket(kind, packet::Open, channel, 2);
    putLE16(p.data() + 8, localPort);
    return p;
}

Bytes openReplyPacket(uint16_t channel, bool connected, uint8_t kind) {
    Bytes p = channelPacket(kind, packet::OpenReply, channel, 1);
    p[8] = connected ? 1 : 0;
    return p;
}

Bytes closePacket(uint16_t channel, uint8_t kind) {
    return channelPacket(kind, packet::Close, channel, 0);
}

Bytes dataPacket(uint16_t channel, const uint8_t* payload, size_t n, uint8_t kind) {
    Bytes p = channelPacket(kind, packet::Data, channel, 2 + n);
    // The length field has 16 bits, so n must not exceed packet::kMaxDatagram.
    putLE16(p.data() + 8, static_cast<uint16_t>(n));
    if (n > 0)
        std::copy(payload, payload + n, p.begin() + packet::kDataHeader);
    return p;
}

Bytes windowPacket(uint16_t channel, int32_t grant, uint8_t kind) {
    Bytes p = channelPacket(kind, packet::Window, channel, 4);
    putLE32(p.data() + 8, static_cast<uint32_t>(grant));
    return p;
}

// Frame offsets are packet offsets plus 6, so the channel lands at 12 and the length at 14. Bytes
// 8 to 11, the sequence number, are left as they were and hold garbage in an uninitialised buffer
// until stamped. A 100-byte payload gives a size field of 116.
void putDataFrameHead(uint8_t* frame, uint8_t kind, uint16_t channel, size_t payloadLength) {
    putLE32(frame, static_cast<uint32_t>(kDataFrameHead + payloadLength));
    frame[4] = 0x01;
    frame[5] = kKindData;
    frame[6] = kind;
    frame[7] = packet::Data;
    putLE16(frame + 12, channel);
    putLE16(frame + 14, static_cast<uint16_t>(payloadLength));
}

void stampSeq(uint8_t* packet, uint32_t seq) {
    putLE32(packet + 2, seq);
}

bool parsePacket(const uint8_t* p, size_t n, Packet& out) {
    if (n < 6)
        return false;
    out = Packet{};
    out.kind = p[0];
    out.type = p[1];
    out.seq = getLE32(p + 2);
    // An acknowledgement ends after its sequence number, so it must return before the channel is
    // read at offset 6.
    if (out.kind == packet::kAckKind && out.type == 1)
        return true;
    if (n < packet::kHeader)
        return false;
    out.channel = getLE16(p + 6);
    out.body = p + packet::kHeader;
    out.bodyLength = n - packet::kHeader;
    return true;
}

std::string loginKey(const std::string& token, const std::string& type, const std::string& version,
                     const std::string& zeroId) {
    // Each step hashes the lowercase hex text of the step before, not its raw digest bytes. The
    // result has 32 characters.
    return md5Hex(sha1Hex(sha256Hex(md5Hex(token + type + version + zeroId))));
}

}  // namespace testbed
