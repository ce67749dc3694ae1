#include "service/TunnelPacket.h"

#include "jx/core/Endian.h"

namespace tunnel::packet {

using jx::core::Binary;

namespace {

// kind type seq(0) channel: the common head of every channel message.
Binary head(Kind kind, Type type, uint16_t channel, int size) {
    // size must be at least 8, the part written here; each caller fills whatever it asks for
    // beyond that.
    Binary p;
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
    Binary p = head(kind, kData, channel, kDataHeaderSize);
    p.reserve(kDataHeaderSize + length);
    // The field has 16 bits: a length of 65536 would be announced as 0 although the whole payload
    // follows, hence the kMaxPayload limit.
    jx::core::writeLE16(p.data() + 8, static_cast<uint16_t>(length));
    p.append(payload, length);
    return p;
}

uint32_t sequenceOf(const Binary& p) {
    return jx::core::readLE32(p.data() + 2);
}

void setSequence(Binary& p, uint32_t seq) {
    jx::core::writeLE32(p.data() + 2, seq);
}

uint16_t channelOf(const Binary& p) {
    return jx::core::readLE16(p.data() + 6);
}

}  // namespace tunnel::packet
