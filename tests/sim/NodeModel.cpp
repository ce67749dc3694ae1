#include "sim/NodeModel.h"

#include <algorithm>

#include "jx/core/Endian.h"

namespace tunnel::sim {
namespace {

using jx::core::Binary;

// Tunnel packets as the node writes them: kind(1) type(1) seq(4) id(2) body, little-endian; an
// acknowledgement is 01 01 seq(4).
constexpr uint8_t kAck = 1;
constexpr uint8_t kTcp = 2;
constexpr uint8_t kUdp = 3;
constexpr uint8_t kOpen = 1;
constexpr uint8_t kOpenReply = 2;
constexpr uint8_t kClose = 3;
constexpr uint8_t kData = 4;
constexpr uint8_t kWindow = 5;
constexpr int kPiece = 16384;
constexpr uint64_t kGeneratedBit = uint64_t{1} << 63;

Binary message(uint8_t kind, uint8_t type, uint16_t id) {
    Binary p;
    p.append(kind);
    p.append(type);
    jx::core::appendLE32(p, 0);
    jx::core::appendLE16(p, id);
    return p;
}

// Serial-number order of 32-bit sequence numbers.
bool after(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

std::string name(uint8_t kind, uint16_t id) {
    return std::string(kind == kTcp ? "tcp" : "udp") + " channel " + std::to_string(id);
}

}  // namespace

NodeModel::NodeModel(SimRandom* random, const NodeConfig& config, PlantedFault fault, Violations* violations)
    : m_random(random), m_config(config), m_fault(fault), m_violations(violations) {}

void NodeModel::attach(SimPipe* toClient, uint32_t now) {
    m_out = toClient;
    m_gapSeen = false;
    bool shortened = false;
    for (const Kept& k : m_kept) {
        if (m_fault == PlantedFault::DropByteOnReattach && !shortened && k.packet.length() > 11 &&
            k.packet.data()[1] == kData && k.packet.data()[0] == kTcp) {
            // One byte of the payload goes missing, the length field still telling the truth.
            Binary p(k.packet.data(), k.packet.length() - 1);
            jx::core::writeLE16(p.data() + 8, static_cast<uint16_t>(p.length() - 10));
            m_out->sendPacket(p);
            shortened = true;
            continue;
        }
        m_out->sendPacket(k.packet);
    }
    m_nextAck = now;
}

void NodeModel::_send(Binary packet) {
    jx::core::writeLE32(packet.data() + 2, m_sendNext);
    m_kept.push_back(Kept{m_sendNext, packet});
    ++m_sendNext;
    if (m_out)
        m_out->sendPacket(m_kept.back().packet);
}

void NodeModel::_sendAck(uint32_t now) {
    (void)now;
    if (!m_out)
        return;
    const uint32_t ack = m_recvNext - 1;
    Binary p;
    p.append(kAck);
    p.append(uint8_t{1});
    jx::core::appendLE32(p, ack);
    m_out->sendPacket(p);
    if (m_config.ackFaultPerMille > 0 && m_random->chance(m_config.ackFaultPerMille)) {
        if (m_acksSent && m_random->chance(500)) {
            // A late acknowledgement: an older number after the new one.
            Binary late;
            late.append(kAck);
            late.append(uint8_t{1});
            jx::core::appendLE32(late, m_lastAckSent);
            m_out->sendPacket(late);
        } else {
            m_out->sendPacket(p);
        }
    }
    m_lastAckSent = ack;
    m_acksSent = true;
    m_sinceAck = 0;
}

void NodeModel::tick(uint32_t now) {
    if (static_cast<int32_t>(now - m_nextAck) >= 0) {
        _sendAck(now);
        m_nextAck = now + kAckIntervalMs;
    }
}

NodeModel::Channel* NodeModel::_find(uint8_t kind, uint16_t id) {
    const auto it = m_ids.find({kind, id});
    return it == m_ids.end() ? nullptr : &m_channels[it->second];
}

void NodeModel::receive(const Binary& packet, uint32_t now) {
    const uint8_t* p = packet.data();
    const int n = packet.length();
    if (n < 6) {
        m_violations->add(now, "node: packet of " + std::to_string(n) + " bytes");
        return;
    }
    const uint32_t seq = jx::core::readLE32(p + 2);
    if (p[0] == kAck && p[1] == 1) {
        if (n != 6)
            m_violations->add(now, "node: acknowledgement of " + std::to_string(n) + " bytes");
        if (seq != 0xFFFFFFFFu && !after(m_sendNext, seq))
            m_violations->add(now, "node: client acknowledged " + std::to_string(seq) +
                                       " which was never sent (next " + std::to_string(m_sendNext) + ")");
        while (!m_kept.empty() && !after(m_kept.front().seq, seq) && after(m_sendNext, seq))
            m_kept.pop_front();
        return;
    }
    if (m_gapSeen)
        return;
    if (seq != m_recvNext) {
        if (after(seq, m_recvNext)) {
            // Kept copies come again oldest first on every connection, and a connection loses
            // nothing: a number skipped is a packet the client failed to send.
            m_violations->add(
                now, "node: gap, got " + std::to_string(seq) + " expecting " + std::to_string(m_recvNext));
            m_gapSeen = true;
        }
        return;  // a copy already delivered
    }
    ++m_recvNext;
    m_sinceAck += n;
    _onChannelPacket(p, n, now);
    if (m_sinceAck >= m_config.ackBytes)
        _sendAck(now);
}

void NodeModel::_onChannelPacket(const uint8_t* p, int n, uint32_t now) {
    const uint8_t kind = p[0];
    const uint8_t type = p[1];
    if ((kind != kTcp && kind != kUdp) || n < 8) {
        m_violations->add(
            now, "node: packet of kind " + std::to_string(kind) + ", " + std::to_string(n) + " bytes");
        return;
    }
    const uint16_t id = jx::core::readLE16(p + 6);
    Channel* c = _find(kind, id);
    if (type == kOpen) {
        if (n != 10)
            m_violations->add(now, "node: open of " + std::to_string(n) + " bytes");
        if (id == 0)
            m_violations->add(now, "node: open of channel id 0");
        if (c) {
            m_violations->add(now, "node: open of " + name(kind, id) + ", which is still live");
            return;
        }
        const int generation = m_generation[{kind, id}]++;
        const uint64_t key = streamKey(kind, id, generation);
        const uint64_t serial = m_nextSerial++;
        Channel& fresh = m_channels[serial];
        fresh.kind = kind;
        fresh.id = id;
        fresh.key = key;
        m_ids[{kind, id}] = serial;
        m_byKey[key] = serial;
        fresh.refused = m_config.refuseOpenPerMille > 0 && m_random->chance(m_config.refuseOpenPerMille);
        if (fresh.refused)
            m_refused.insert(key);
        Binary reply = message(kind, kOpenReply, id);
        reply.append(static_cast<uint8_t>(fresh.refused ? 0 : 1));
        _send(std::move(reply));
        if (!fresh.refused) {
            const int32_t first = kind == kTcp ? m_config.tcpFirstGrant : m_config.udpFirstGrant;
            Binary w = message(kind, kWindow, id);
            jx::core::appendLE32(w, static_cast<uint32_t>(first));
            _send(std::move(w));
            fresh.grantedByNode = first;
            if (!m_config.echo && kind == kTcp && !m_quiet)
                fresh.toGenerate = m_random->range(0, 60000);
        }
        return;
    }
    if (!c) {
        m_violations->add(
            now, "node: type " + std::to_string(type) + " for " + name(kind, id) + ", which is not open");
        return;
    }
    switch (type) {
        case kClose:
            if (n != 8)
                m_violations->add(now, "node: close of " + std::to_string(n) + " bytes");
            {
                const uint64_t serial = m_ids[{kind, id}];
                m_byKey.erase(c->key);
                m_ids.erase({kind, id});
                m_channels.erase(serial);
                return;
            }
        case kWindow: {
            if (n != 12) {
                m_violations->add(now, "node: window of " + std::to_string(n) + " bytes");
                return;
            }
            const int32_t grant = static_cast<int32_t>(jx::core::readLE32(p + 8));
            if (grant < 0)
                m_violations->add(now, "node: negative grant on " + name(kind, id));
            c->grantedByClient += grant;
            return;
        }
        case kData: {
            if (n < 10 || jx::core::readLE16(p + 8) != n - 10) {
                m_violations->add(now, "node: data message of " + std::to_string(n) + " bytes on " +
                                           name(kind, id) + " with a wrong length");
                return;
            }
            const uint8_t* payload = p + 10;
            const int length = n - 10;
            if (c->refused)
                return;  // sent before the refusal arrived
            c->fromClientBytes += length;
            const int64_t lent = kind == kTcp ? kTcpLent : kUdpLent;
            if (c->fromClientBytes > std::max(lent, c->grantedByNode))
                m_violations->add(now, "node: " + name(kind, id) + " sent " +
                                           std::to_string(c->fromClientBytes) + " bytes, granted " +
                                           std::to_string(std::max(lent, c->grantedByNode)));
            if (kind == kTcp) {
                for (int i = 0; i < length; ++i) {
                    if (payload[i] != streamByte(c->key, c->fromClient + i)) {
                        m_violations->add(now, "node: " + name(kind, id) + " byte " +
                                                   std::to_string(c->fromClient + i) + " is wrong");
                        break;
                    }
                }
                c->fromClient += length;
            } else {
                if (length < 8) {
                    m_violations->add(now, "node: short datagram on " + name(kind, id));
                    return;
                }
                const int64_t index = static_cast<int64_t>(jx::core::readLE32(payload)) |
                                      (static_cast<int64_t>(jx::core::readLE32(payload + 4)) << 32);
                if (index <= c->lastDatagram)
                    m_violations->add(now, "node: datagram " + std::to_string(index) + " on " +
                                               name(kind, id) + " after " + std::to_string(c->lastDatagram));
                c->lastDatagram = index;
                for (int i = 8; i < length; ++i) {
                    if (payload[i] != streamByte(c->key ^ static_cast<uint64_t>(index), i)) {
                        m_violations->add(now, "node: datagram " + std::to_string(index) + " on " +
                                                   name(kind, id) + " is damaged");
                        break;
                    }
                }
                ++c->fromClient;
            }
            return;
        }
        default:
            m_violations->add(now, "node: message type " + std::to_string(type) + " on " + name(kind, id));
            return;
    }
}

void NodeModel::targetStep(uint64_t serial, uint32_t now) {
    (void)now;
    const auto it = m_channels.find(serial);
    if (it == m_channels.end())
        return;
    Channel& c = it->second;
    if (c.refused || c.nodeClosed)
        return;
    // The target takes part of what arrived; the node grants it again in steps.
    const int64_t arrived = c.fromClientBytes - c.targetTook;
    if (arrived > 0)
        c.targetTook += m_random->range(1, arrived);
    const int32_t first = c.kind == kTcp ? m_config.tcpFirstGrant : m_config.udpFirstGrant;
    const int64_t returned = c.grantedByNode - first;
    // In steps, or all of it once the target took everything that came: a client whose credit is
    // smaller than a step would otherwise wait for ever.
    const int64_t owed = c.targetTook - returned;
    if (owed >= m_config.grantStep || (owed > 0 && c.targetTook == c.fromClientBytes)) {
        const int64_t grant = c.targetTook - returned;
        Binary w = message(c.kind, kWindow, c.id);
        jx::core::appendLE32(w, static_cast<uint32_t>(grant));
        _send(std::move(w));
        c.grantedByNode += grant;
    }
    // What goes back, within what the client granted.
    int64_t room = c.grantedByClient - c.toClientBytes;
    if (c.kind == kTcp) {
        const uint64_t streamKey = m_config.echo ? c.key : c.key | kGeneratedBit;
        int64_t pending = m_config.echo ? c.targetTook - c.toClientBytes : c.toGenerate;
        while (pending > 0 && room > 0) {
            const int length =
                static_cast<int>(std::min<int64_t>({pending, room, kPiece, m_random->range(1, kPiece)}));
            Binary d = message(c.kind, kData, c.id);
            jx::core::appendLE16(d, static_cast<uint16_t>(length));
            d.resize(10 + length);
            uint8_t* payload = d.data() + 10;
            for (int i = 0; i < length; ++i)
                payload[i] = streamByte(streamKey, c.toClientBytes + i);
            _send(std::move(d));
            c.toClientBytes += length;
            c.toClient += length;
            pending -= length;
            room -= length;
            if (!m_config.echo)
                c.toGenerate -= length;
            if (m_random->chance(300))
                break;
        }
    } else if (!m_quiet) {
        const int count = static_cast<int>(m_random->range(0, 3));
        for (int k = 0; k < count; ++k) {
            const int length = static_cast<int>(m_random->range(8, 2000));
            if (length > room)
                break;
            const int64_t index = c.toClient;
            Binary d = message(c.kind, kData, c.id);
            jx::core::appendLE16(d, static_cast<uint16_t>(length));
            jx::core::appendLE32(d, static_cast<uint32_t>(index));
            jx::core::appendLE32(d, static_cast<uint32_t>(index >> 32));
            d.resize(10 + length);
            uint8_t* payload = d.data() + 10;
            for (int i = 8; i < length; ++i)
                payload[i] = streamByte((c.key | kGeneratedBit) ^ static_cast<uint64_t>(index), i);
            _send(std::move(d));
            c.toClientBytes += length;
            ++c.toClient;
            room -= length;
        }
    }
}

bool NodeModel::hasWork() const {
    for (const auto& entry : m_channels) {
        const Channel& c = entry.second;
        if (c.refused || c.nodeClosed || c.kind != kTcp)
            continue;
        if (c.fromClientBytes > c.targetTook)
            return true;
        const int64_t pending = m_config.echo ? c.targetTook - c.toClientBytes : c.toGenerate;
        if (pending > 0 && c.grantedByClient > c.toClientBytes)
            return true;
    }
    return false;
}

void NodeModel::closeChannel(uint64_t serial, uint32_t now) {
    (void)now;
    const auto it = m_channels.find(serial);
    if (it == m_channels.end() || it->second.nodeClosed || it->second.refused)
        return;
    it->second.nodeClosed = true;
    _send(message(it->second.kind, kClose, it->second.id));
}

}  // namespace tunnel::sim
