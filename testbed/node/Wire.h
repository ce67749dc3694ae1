#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Everything the reference node puts on or takes off the wire, written from the protocol tables and
// independent of the client's code, so that a mistake on one side cannot hide behind the same mistake
// on the other. Integers are little-endian throughout.
namespace testbed {

using Bytes = std::vector<uint8_t>;
// A control dictionary: byte-string keys in ordinal order (std::string compares bytes as unsigned,
// which is code point order for UTF-8), byte-string values.
using Dict = std::map<std::string, std::string>;

inline uint16_t getLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void putLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Size-header frame: size(4, LE, payload length + 4) payload...
// Frame payload of the control protocol: 01 kind(1) body...; kind 01 = dictionary, 02 = tunnel data.
constexpr size_t kFrameHeader = 4;
constexpr size_t kPrefix = 2;
constexpr uint8_t kKindDictionary = 0x01;
constexpr uint8_t kKindData = 0x02;
// Frames larger than this (or a size below 4) end the connection.
constexpr size_t kMaxFrame = 10485760;

// Dictionary body: per key in order: key bytes, 00, value length(4, signed LE), value bytes; no count.
Bytes encodeDict(const Dict& dict);
// Reads entries from the start until one is malformed; a repeated key keeps the later value.
Dict decodeDict(const uint8_t* p, size_t n);

// Whole frames, header included, ready to be written.
Bytes dictFrame(const Dict& dict);
Bytes dataFrame(const Bytes& packet);

// Tunnel packet: kind(1) type(1) seq(4, LE) channel(2, LE) body...
// Acknowledgement: 01 01 seq(4, LE), the last sequence number received in order.
namespace packet {
constexpr uint8_t kAckKind = 1;
constexpr uint8_t kTcpKind = 2;
constexpr uint8_t kUdpKind = 3;
enum Type : uint8_t { Open = 1, OpenReply = 2, Close = 3, Data = 4, Window = 5 };
constexpr size_t kHeader = 8;
constexpr size_t kDataHeader = 10;  // header + payload length(2)
// The largest payload the node puts into one data message of a TCP channel.
constexpr size_t kMaxPayload = 16384;
// The largest payload any data message can announce: one whole datagram of a UDP channel.
constexpr size_t kMaxDatagram = 65535;
}  // namespace packet

Bytes ackPacket(uint32_t seq);
// Channel packets (TCP channels unless another kind is named) with sequence number 0; the sender's
// tunnel stamps the real one.
Bytes openPacket(uint16_t channel, uint16_t localPort, uint8_t kind = packet::kTcpKind);
Bytes openReplyPacket(uint16_t channel, bool connected, uint8_t kind = packet::kTcpKind);
Bytes closePacket(uint16_t channel, uint8_t kind = packet::kTcpKind);
Bytes dataPacket(uint16_t channel, const uint8_t* payload, size_t n, uint8_t kind = packet::kTcpKind);
Bytes windowPacket(uint16_t channel, int32_t grant, uint8_t kind = packet::kTcpKind);
void stampSeq(uint8_t* packet, uint32_t seq);

// A data message as a whole frame, which the node fills in place (the payload read straight into it):
// size(4) 01 02 kind(1) 04 seq(4) channel(2) length(2) payload...
constexpr size_t kDataFrameHead = kFrameHeader + kPrefix + packet::kDataHeader;
// Writes the head of a data frame of kDataFrameHead + payloadLength bytes, all but the sequence number,
// which the tunnel stamps when it sends the frame.
void putDataFrameHead(uint8_t* frame, uint8_t kind, uint16_t channel, size_t payloadLength);

// A received tunnel packet; body points into the caller's buffer.
struct Packet {
    uint8_t kind = 0;
    uint8_t type = 0;
    uint32_t seq = 0;
    uint16_t channel = 0;  // 0 for acknowledgements
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
};
// False for packets too short for their kind (6 bytes for an acknowledgement, 8 otherwise).
bool parsePacket(const uint8_t* p, size_t n, Packet& out);

// The login key a client proves its token with:
// md5hex(sha1hex(sha256hex(md5hex(token + type + version + zeroId)))).
std::string loginKey(const std::string& token, const std::string& type, const std::string& version,
                     const std::string& zeroId);

}  // namespace testbed
