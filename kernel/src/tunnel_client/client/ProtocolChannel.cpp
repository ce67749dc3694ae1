#include "client/ProtocolChannel.h"

#include "jx/core/DictionaryCodec.h"
#include "jx/core/Endian.h"

namespace tunnel {

namespace {

constexpr uint8_t kPrefix = 0x01;
constexpr uint8_t kKindDictionary = 0x01;
constexpr uint8_t kKindData = 0x02;

}  // namespace

ProtocolChannel::ProtocolChannel(jx::net::Socket* socket, jx::net::SocketEventSelector* selector)
    : SizeHeaderTcpSocketChannel(socket, selector, kBufferLimit, kKeptCapacity) {
    onFrame = [this](jx::core::Binary& payload) { _onFrame(payload); };
}

ProtocolChannel::~ProtocolChannel() = default;

jx::core::Binary ProtocolChannel::encodeDictionary(const jx::core::Dictionary<jx::core::Binary>& dictionary) {
    jx::core::Binary body;
    jx::core::writeEntries(dictionary, body, false);
    return body;
}

jx::core::Dictionary<jx::core::Binary> ProtocolChannel::decodeDictionary(const jx::core::Binary& body) {
    jx::core::Dictionary<jx::core::Binary> dictionary;
    jx::core::readEntries(body, dictionary, false);
    return dictionary;
}

bool ProtocolChannel::sendDictionary(const jx::core::Dictionary<jx::core::Binary>& dictionary) {
    jx::core::Binary payload;
    payload.append(kPrefix);
    payload.append(kKindDictionary);
    payload.append(encodeDictionary(dictionary));
    return sendFrame(payload);
}

bool ProtocolChannel::sendData(const jx::core::Binary& packet) {
    if (!isValid())
        return false;
    // Frame header and prefix in one small block, then the packet as it is: no copy of the packet
    // besides the one into the send buffer.
    uint8_t head[6];
    jx::core::writeLE32(head, static_cast<uint32_t>(packet.length() + 6));
    head[4] = kPrefix;
    head[5] = kKindData;
    return write(jx::core::Binary(head, 6)) && write(packet);
}

void ProtocolChannel::_onFrame(jx::core::Binary& payload) {
    if (payload.length() < 2 || payload.data()[0] != kPrefix)
        return;
    switch (payload.data()[1]) {
        case kKindData:
            payload.erase(0, 2);
            if (onData)
                onData(payload);
            break;
        case kKindDictionary: {
            jx::core::Dictionary<jx::core::Binary> dictionary;
            jx::core::readEntries(payload.data() + 2, payload.length() - 2, dictionary, false);
            if (!dictionary.isEmpty() && onDictionary)
                onDictionary(dictionary);
            break;
        }
        default:
            break;
    }
}

}  // namespace tunnel
