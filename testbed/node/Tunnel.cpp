#include "node/Tunnel.h"

#include <algorithm>
#include <vector>

#include "node/Session.h"
#include "node/TargetChannel.h"
#include "node/UdpTargetChannel.h"

namespace testbed {

namespace {

constexpr int64_t kAckIntervalMs = 500;
constexpr uint64_t kAckEveryBytes = 8388608;
// Offset of the sequence number inside a whole data frame: size(4) prefix(2) kind(1) type(1).
constexpr size_t kSeqInFrame = kFrameHeader + kPrefix + 2;

uint32_t seqOfFrame(const FrameBytes& frame) {
    return getLE32(frame.data() + kSeqInFrame);
}

}  // namespace

Tunnel::Tunnel(EventLoop* loop, const EdgeNodeConfig* config, NodeStats* stats, std::string id,
               std::string token, int64_t targetId, int64_t now)
    : m_loop(loop),
      m_config(config),
      m_stats(stats),
      m_id(std::move(id)),
      m_token(std::move(token)),
      m_targetId(targetId),
      m_cipher(PayloadCipher::tunnelKeyText(config->forwardKey, m_id)),
      m_unboundSince(now),
      m_nextAck(now + kAckIntervalMs) {}

Tunnel::~Tunnel() = default;

void Tunnel::attach(Session* session) {
    m_session = session;
    for (const FramePtr& frame : m_backups)
        m_session->queueFrame(frame);
    m_stats->resentPackets += m_backups.size();
}

void Tunnel::detach(Session* session, int64_t now) {
    if (m_session != session)
        return;
    m_session = nullptr;
    m_unboundSince = now;
}

void Tunnel::receive(const uint8_t* p, size_t n) {
    if (n < 6)
        return;
    if (p[0] == packet::kAckKind && p[1] == 1) {
        _release(getLE32(p + 2));
        return;
    }
    uint32_t seq = getLE32(p + 2);
    // Re-sent packets the node already has, and anything after a gap, are dropped; the client re-sends
    // from its own backups after the next attach.
    if (seq != m_recvNext) {
        ++m_stats->droppedPackets;
        return;
    }
    ++m_recvNext;
    m_receivedSinceAck += n;
    Packet packet;
    if (parsePacket(p, n, packet)) {
        // Unknown kinds are numbered like the others and otherwise ignored.
        if (packet.kind == packet::kTcpKind)
            _onTcpPacket(packet);
        else if (packet.kind == packet::kUdpKind)
            _onUdpPacket(packet);
    }
    if (m_receivedSinceAck >= kAckEveryBytes && m_session) {
        _sendAck(seq);
        m_receivedSinceAck = 0;
    }
}

void Tunnel::send(std::shared_ptr<FrameBytes> frame) {
    putLE32(frame->data() + kSeqInFrame, m_sendSeq++);
    FramePtr kept = std::move(frame);
    m_backups.push_back(kept);
    if (m_session)
        m_session->queueFrame(kept);
}

void Tunnel::sendPacket(const Bytes& packet) {
    send(frameOf(dataFrame(packet)));
}

void Tunnel::tick(int64_t now) {
    if (now >= m_nextAck) {
        // Keep the 500 ms grid; after a long stall, start again from now rather than bursting.
        m_nextAck += kAckIntervalMs;
        if (m_nextAck <= now)
            m_nextAck = now + kAckIntervalMs;
        if (m_session) {
            _sendAck(m_recvNext - 1);
            m_receivedSinceAck = 0;
        }
    }
    // A channel may finish (and leave the map) inside its tick.
    std::vector<TargetChannel*> channels;
    for (auto& entry : m_channels)
        channels.push_back(entry.second.get());
    for (TargetChannel* channel : channels)
        channel->tick(now);
}

bool Tunnel::overgrants() const {
    return m_session && m_session->hasFault(Fault::Overgrant);
}

bool Tunnel::canSend() const {
    return !m_session || !m_session->isBackedUp();
}

void Tunnel::resumeReading() {
    for (auto& entry : m_channels)
        entry.second->resume();
    for (auto& entry : m_udpChannels)
        entry.second->resume();
}

void Tunnel::markDirty(uint16_t channel) {
    if (std::find(m_dirty.begin(), m_dirty.end(), channel) == m_dirty.end())
        m_dirty.push_back(channel);
}

void Tunnel::flushTargets() {
    std::vector<uint16_t> dirty;
    dirty.swap(m_dirty);
    for (uint16_t id : dirty) {
        auto it = m_channels.find(id);
        if (it != m_channels.end())
            it->second->flush();
    }
}

void Tunnel::channelFinished(uint16_t id) {
    auto it = m_channels.find(id);
    if (it == m_channels.end())
        return;
    std::unique_ptr<TargetChannel> channel = std::move(it->second);
    m_channels.erase(it);
    m_loop->retire(std::move(channel));
}

void Tunnel::udpChannelFinished(uint16_t id) {
    auto it = m_udpChannels.find(id);
    if (it == m_udpChannels.end())
        return;
    std::unique_ptr<UdpTargetChannel> channel = std::move(it->second);
    m_udpChannels.erase(it);
    m_loop->retire(std::move(channel));
}

void Tunnel::_release(uint32_t ack) {
    // Serial-number comparison: an acknowledgement of FF FF FF FF before anything arrived releases
    // nothing, so packets still in flight survive a switch of node.
    while (!m_backups.empty() && static_cast<int32_t>(ack - seqOfFrame(*m_backups.front())) >= 0) {
        m_backups.pop_front();
    }
}

void Tunnel::_sendAck(uint32_t seq) {
    m_session->queueFrame(frameOf(dataFrame(ackPacket(seq))));
}

void Tunnel::_onTcpPacket(const Packet& packet) {
    if (packet.type == packet::Open) {
        if (packet.bodyLength >= 2)
            _open(packet.channel, getLE16(packet.body));
        return;
    }
    auto it = m_channels.find(packet.channel);
    if (it == m_channels.end())
        return;
    TargetChannel* channel = it->second.get();
    switch (packet.type) {
        case packet::Close:
            channel->onClientClose();
            break;
        case packet::Data: {
            const uint8_t* payload = nullptr;
            size_t length = 0;
            Payload result = _payloadOf(packet, payload, length);
            if (result == Payload::Valid)
                channel->onClientData(payload, length);
            else if (result == Payload::Undecipherable)
                channel->abort();
            break;
        }
        case packet::Window:
            if (packet.bodyLength >= 4)
                channel->onClientWindow(static_cast<int32_t>(getLE32(packet.body)));
            break;
        default:
            break;
    }
}

void Tunnel::_open(uint16_t channel, uint16_t localPort) {
    auto existing = m_channels.find(channel);
    if (existing != m_channels.end()) {
        // The client picks ids at random; an id it closed may come back while the node still drains
        // the old target connection. A live channel with that id makes the open ambiguous: refuse it.
        if (!existing->second->clientClosed()) {
            sendPacket(openReplyPacket(channel, false));
            return;
        }
        channelFinished(channel);
    }
    std::optional<Endpoint> target = m_config->defaultTarget;
    auto forward = m_config->forwards.find(localPort);
    if (forward != m_config->forwards.end())
        target = forward->second;
    auto created = std::make_unique<TargetChannel>(m_loop, this, channel);
    if (!target || !created->connect(*target)) {
        sendPacket(openReplyPacket(channel, false));
        return;
    }
    m_channels[channel] = std::move(created);
}

void Tunnel::_onUdpPacket(const Packet& packet) {
    if (packet.type == packet::Open) {
        if (packet.bodyLength >= 2)
            _openUdp(packet.channel, getLE16(packet.body));
        return;
    }
    auto it = m_udpChannels.find(packet.channel);
    if (it == m_udpChannels.end())
        return;
    UdpTargetChannel* channel = it->second.get();
    switch (packet.type) {
        case packet::Close:
            channel->onClientClose();
            break;
        case packet::Data: {
            const uint8_t* payload = nullptr;
            size_t length = 0;
            Payload result = _payloadOf(packet, payload, length);
            if (result == Payload::Valid)
                channel->onClientDatagram(payload, length);
            else if (result == Payload::Undecipherable)
                channel->fail();
            break;
        }
        case packet::Window:
            if (packet.bodyLength >= 4)
                channel->onClientWindow(static_cast<int32_t>(getLE32(packet.body)));
            break;
        default:
            break;
    }
}

void Tunnel::_openUdp(uint16_t channel, uint16_t localPort) {
    // A UDP channel leaves the map as soon as either side closes it, so an id still there is in use by
    // another forward of the client: refuse the open, as for TCP.
    std::optional<Endpoint> target = m_config->defaultUdpTarget;
    auto forward = m_config->udpForwards.find(localPort);
    if (forward != m_config->udpForwards.end())
        target = forward->second;
    if (m_udpChannels.count(channel) == 0 && target) {
        auto created = std::make_unique<UdpTargetChannel>(m_loop, this, channel);
        if (created->open(*target)) {
            m_udpChannels[channel] = std::move(created);
            return;
        }
    }
    sendPacket(openReplyPacket(channel, false, packet::kUdpKind));
}

Tunnel::Payload Tunnel::_payloadOf(const Packet& packet, const uint8_t*& p, size_t& n) {
    if (packet.bodyLength < 2)
        return Payload::Malformed;
    size_t length = getLE16(packet.body);
    if (packet.bodyLength < 2 + length)
        return Payload::Malformed;
    if (!m_cipher.enabled()) {
        p = packet.body + 2;
        n = length;
        return Payload::Valid;
    }
    // The salt is the packet's own sequence number.
    if (!m_cipher.decrypt(packet.body + 2, length, packet.seq, m_plain))
        return Payload::Undecipherable;
    p = m_plain.data();
    n = m_plain.size();
    return Payload::Valid;
}

}  // namespace testbed
