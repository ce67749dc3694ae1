#include "tunnel_client/client/ProtocolChannel.h"

#include "jx/core/DictionaryCodec.h"
#include "jx/net/SizeHeaderCapsulator.h"

namespace tunnel {

namespace {

constexpr uint8_t kPrefix = 0x01;
constexpr uint8_t kKindDictionary = 0x01;
constexpr uint8_t kKindData = 0x02;
constexpr int kPrefixSize = 2;  // prefix and kind
// The data body buffer keeps room for one full tunnel packet (header, 65535 payload bytes, cipher
// padding): steady traffic reuses it, and only a larger body gives its storage back.
constexpr size_t kDataKeep = 65536 + 64;

}  // namespace

ProtocolChannel::ProtocolChannel(jx::net::Socket* socket, jx::net::SocketEventSelector* selector)
    : SizeHeaderTcpSocketChannel(socket, selector, CONTROL_LIMIT, CONTROL_KEEP) {}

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
    // besides the one into the send buffer. The frame's payload is the prefix and the packet.
    constexpr int kHeaderSize = jx::net::SizeHeaderCapsulator::HEADER_SIZE;
    uint8_t head[kHeaderSize + kPrefixSize];
    jx::net::SizeHeaderCapsulator::writeHeader(head, kPrefixSize + packet.length());
    head[kHeaderSize] = kPrefix;
    head[kHeaderSize + 1] = kKindData;
    return write(head, sizeof head) && write(packet);
}

// Frames are parsed where they lie; only a data body is copied, once, without its two prefix bytes.
void ProtocolChannel::onFramePayload(const uint8_t* payload, int length) {
    if (length < 2 || payload[0] != kPrefix)
        return;
    switch (payload[1]) {
        case kKindData:
            m_data.clear();
            m_data.append(payload + 2, length - 2);
            if (m_handler)
                m_handler->dataReceived(m_data);
            _releaseData();
            break;
        case kKindDictionary: {
            jx::core::Dictionary<jx::core::Binary> dictionary;
            jx::core::readEntries(payload + 2, length - 2, dictionary, false);
            if (!dictionary.isEmpty() && m_handler)
                m_handler->dictionaryReceived(dictionary);
            break;
        }
        default:
            break;
    }
}

void ProtocolChannel::_releaseData() {
    m_data.clear();
    if (m_data.bytes().capacity() > kDataKeep)
        m_data.compact();
}

}  // namespace tunnel
