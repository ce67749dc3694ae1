#include "tunnel_client/client/TunnelPacket.h"

#include "jx/core/Endian.h"

namespace tunnel::packet {

using jx::core::Binary;

namespace {

// kind type seq(0) channel: the common head of every channel message.
// Room for `capacity` bytes from the start, so a body appended later does not move the head.
Binary head(Kind kind, Type type, uint16_t channel, int size, int capacity = 0) {
    Binary p;
    p.reserve(capacity > size ? capacity : size);
    p.resize(size);
    uint8_t* b = p.data();
    b[0] = kind;
    b[1] = type;
    jx::core::writeLE32(b + 2, 0);
    jx::core::writeLE16(b + 6, channel);
    return p;
}

}  // namespace

Binary makeAck(uint32_t seq) {
    Binary p;
    p.resize(kAckSize);
    p.data()[0] = kAck;
    p.data()[1] = 1;
    jx::core::writeLE32(p.data() + 2, seq);
    return p;
}

Binary makeOpen(Kind kind, uint16_t channel, uint16_t port) {
    Binary p = head(kind, kOpen, channel, 10);
    jx::core::writeLE16(p.data() + 8, port);
    return p;
}

Binary makeOpenReply(Kind kind, uint16_t channel, uint8_t result) {
    Binary p = head(kind, kOpenReply, channel, 9);
    p.data()[8] = result;
    return p;
}

Binary makeClose(Kind kind, uint16_t channel) {
    return head(kind, kClose, channel, kHeaderSize);
}

Binary makeWindow(Kind kind, uint16_t channel, int32_t grant) {
    Binary p = head(kind, kWindow, channel, 12);
    jx::core::writeLE32(p.data() + 8, static_cast<uint32_t>(grant));
    return p;
}

Binary makeData(Kind kind, uint16_t channel, const uint8_t* payload, int length) {
    Binary p = head(kind, kData, channel, kDataHeaderSize, kDataHeaderSize + length);
    jx::core::writeLE16(p.data() + 8, static_cast<uint16_t>(length));
    p.append(payload, length);
    return p;
}

void setSequence(Binary& p, uint32_t seq) {
    jx::core::writeLE32(p.data() + 2, seq);
}

bool parse(const uint8_t* p, int length, View& out) {
    if (p == nullptr || length < kAckSize)
        return false;
    out = View{};
    out.kind = p[0];
    out.type = p[1];
    out.sequence = jx::core::readLE32(p + 2);
    if (out.isAck() || length < kHeaderSize)
        return true;
    out.hasChannel = true;
    out.channel = jx::core::readLE16(p + 6);
    out.body = p + kHeaderSize;
    out.bodyLength = length - kHeaderSize;
    return true;
}

std::optional<uint8_t> View::openResult() const {
    if (!hasChannel || type != kOpenReply || bodyLength < 1)
        return std::nullopt;
    return body[0];
}

std::optional<int32_t> View::grant() const {
    if (!hasChannel || type != kWindow || bodyLength < 4)
        return std::nullopt;
    return static_cast<int32_t>(jx::core::readLE32(body));
}

bool View::hasPayload() const {
    return hasChannel && type == kData && bodyLength >= 2 && payloadLength() <= bodyLength - 2;
}

int View::payloadLength() const {
    return bodyLength >= 2 ? jx::core::readLE16(body) : 0;
}

}  // namespace tunnel::packet
