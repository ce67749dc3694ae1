#pragma once

#include <cstdint>
#include <optional>

#include "jx/core/Binary.h"

namespace tunnel {

// Tunnel packets: the body of one tunnel-data frame. Little-endian.
//
//   kind(1) type(1) seq(4) channel(2) body...
//     kind     1 = acknowledgement, 2 = TCP channel, 3 = UDP channel
//     seq      stamped by the sending downstream tunnel; in an acknowledgement the acknowledged number
//     channel  1..65535 (absent in an acknowledgement)
//
//   acknowledgement  01 01 seq(4)                        6 bytes
//   open             kind 01 seq id port(2)              10 bytes
//   open reply       kind 02 seq id result(1)            >= 9 bytes, result 0 = refused
//   close            kind 03 seq id                      8 bytes
//   data             kind 04 seq id length(2) payload    10 + length bytes
//   window           kind 05 seq id grant(4, signed)     12 bytes
namespace packet {

enum Kind : uint8_t { kAck = 1, kTcp = 2, kUdp = 3 };
enum Type : uint8_t { kOpen = 1, kOpenReply = 2, kClose = 3, kData = 4, kWindow = 5 };

constexpr int kAckSize = 6;
constexpr int kHeaderSize = 8;
constexpr int kDataHeaderSize = 10;
constexpr int kMaxPayload = 65535;

// The sequence number is left 0: the downstream tunnel stamps it when it sends the packet.
jx::core::Binary makeAck(uint32_t seq);
jx::core::Binary makeOpen(Kind kind, uint16_t channel, uint16_t port);
jx::core::Binary makeOpenReply(Kind kind, uint16_t channel, uint8_t result);
jx::core::Binary makeClose(Kind kind, uint16_t channel);
jx::core::Binary makeWindow(Kind kind, uint16_t channel, int32_t grant);
// length must be at most kMaxPayload.
jx::core::Binary makeData(Kind kind, uint16_t channel, const uint8_t* payload, int length);

// A received packet read once: the head, the body, and the typed fields of the messages the client
// reads. Points into the packet's bytes, which must outlive the view.
struct View {
    uint8_t kind = 0;
    uint8_t type = 0;
    uint32_t sequence = 0;
    bool hasChannel = false;  // 8 bytes or more and not an acknowledgement
    uint16_t channel = 0;
    const uint8_t* body = nullptr;  // after the 8-byte head
    int bodyLength = 0;

    bool isAck() const { return kind == kAck && type == 1; }
    // Open reply with its result byte (packet of 9 bytes or more).
    std::optional<uint8_t> openResult() const;
    // Window message with its signed grant (12 bytes or more).
    std::optional<int32_t> grant() const;
    // Data message whose packet holds the whole announced payload (10 bytes or more); the payload
    // may be empty.
    bool hasPayload() const;
    const uint8_t* payload() const { return body + 2; }
    int payloadLength() const;
};

// False for fewer than 6 bytes; an acknowledgement needs 6, everything else has a channel from 8 on.
bool parse(const uint8_t* p, int length, View& out);
inline bool parse(const jx::core::Binary& p, View& out) {
    return parse(p.data(), p.length(), out);
}

inline bool isAck(const jx::core::Binary& p) {
    return p.length() >= kAckSize && p.data()[0] == kAck && p.data()[1] == 1;
}
// Stamps bytes 2..5 of a packet being sent.
void setSequence(jx::core::Binary& p, uint32_t seq);

}  // namespace packet
}  // namespace tunnel
