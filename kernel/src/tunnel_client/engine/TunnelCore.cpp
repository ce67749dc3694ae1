#include "tunnel_client/engine/TunnelCore.h"

#include <algorithm>

#include "jx/core/Number.h"
#include "tunnel_client/client/IUpstream.h"
#include "tunnel_client/engine/ChannelSetup.h"
#include "tunnel_client/engine/IChannelPort.h"

namespace tunnel {

using jx::core::Binary;
using jx::core::String;

namespace {

// Serial-number order (modulo 2^32): a comes after b.
bool isAfter(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

// Milliseconds from now until at, 0 when it has passed.
int32_t until(uint32_t at, uint32_t now) {
    return std::max<int32_t>(0, static_cast<int32_t>(at - now));
}

}  // namespace

TunnelCore::TunnelCore(const String& keyText, int firstGrant, int64_t backupLimit)
    : m_keyText(keyText), m_firstGrant(firstGrant), m_backups(backupLimit) {}

// The ports are not told: whoever ends the core first calls reset() if their sockets are to hear of it.
TunnelCore::~TunnelCore() = default;

bool TunnelCore::isOpen() const {
    return m_state != State::Closed;
}

bool TunnelCore::isAlive() const {
    return m_state == State::Alive;
}

bool TunnelCore::open(const String& tunnelId, uint32_t now) {
    if (m_state != State::Closed)
        return false;
    m_state = State::Alive;
    m_tunnelId = tunnelId;
    m_lastTick = now;
    m_lastHeard = now;
    m_nextAck = now;  // the first tick acknowledges at once
    m_progressSince = now;
    m_stats.start(now);
    return true;
}

void TunnelCore::reset() {
    // The tables are emptied before any port hears of it: a port that answers with channelClosed finds
    // nothing.
    std::vector<IChannelPort*> ports;
    for (ChannelRegistry* table : {&m_tcp, &m_udp}) {
        for (ChannelState* channel : table->live()) {
            if (channel->port())
                ports.push_back(channel->port());
        }
        table->clear();
    }
    m_readReserved = 0;
    m_blocked = false;
    m_delivering = nullptr;
    m_tunnelId.clear();
    m_recvSeq = 0;
    m_sendSeq = 0;
    m_handSeq = 0;
    m_receivedSinceAck = 0;
    m_backups.clear();
    m_windowHistory.clear();
    m_state = State::Closed;
    for (IChannelPort* port : ports)
        port->abort();
}

// ---- packets

bool TunnelCore::send(Binary& packet) {
    Binary copy(packet);
    if (!sendMessage(std::move(copy), false))
        return false;
    packet::setSequence(packet, m_sendSeq - 1);
    return true;
}

bool TunnelCore::sendMessage(Binary&& packet, bool waitsWhenRefused) {
    const int length = packet.length();
    if (!isAlive() || length <= 5) {
        if (waitsWhenRefused)
            noteBlocked();
        return false;
    }
    packet::setSequence(packet, m_sendSeq);
    const bool wasEmpty = m_backups.isEmpty();
    if (!m_backups.push(std::move(packet))) {
        if (waitsWhenRefused)
            noteBlocked();
        return false;
    }
    if (wasEmpty)
        m_progressSince = m_lastTick;  // the node's time to acknowledge starts with the first packet waiting
    m_stats.addSent(length);
    ++m_sendSeq;
    _handOut(m_upstream);
    return true;
}

void TunnelCore::_handOut(IUpstream* upstream) {
    if (!upstream || m_handing)
        return;
    m_handing = true;
    while (m_handSeq != m_sendSeq && upstream->queuedBytes() < kUpstreamQueueLimit) {
        const Binary* packet = m_backups.find(m_handSeq);
        if (!packet)
            break;
        upstream->send(*packet);
        ++m_handSeq;
    }
    m_handing = false;
}

void TunnelCore::upstreamDrained() {
    if (isAlive())
        _handOut(m_upstream);
}

bool TunnelCore::receive(const Binary& packet, uint32_t now) {
    if (!isAlive())
        return true;
    m_lastTick = now;
    m_lastHeard = now;
    _bringAckForward(now);
    m_stats.addReceived(packet.length());
    packet::View view;
    if (!packet::parse(packet, view))
        return true;
    const uint32_t seq = view.sequence;
    if (view.isAck()) {
        m_ackOnUpstream = true;
        // Beyond the last number stamped: no node that received our packets can say so.
        if (isAfter(seq, m_sendSeq - 1)) {
            if (m_report) {
                m_report->warn(String("[Tunnel] Node acknowledged ") + jx::core::Int64::format(seq) +
                               ", never sent (last " +
                               jx::core::Int64::format(static_cast<uint32_t>(m_sendSeq - 1)) +
                               "), to leave it.");
            }
            return false;
        }
        if (m_backups.ackUpTo(seq) == 0)
            return true;
        m_progressSince = now;
        // The node had packets this upstream was not handed yet (from the previous one): skip them.
        if (m_backups.isEmpty()) {
            m_handSeq = m_sendSeq;
        } else if (isAfter(m_backups.oldestSequence(), m_handSeq)) {
            m_handSeq = m_backups.oldestSequence();
        }
        _resumeBlocked();
        return true;
    }
    // Out of order: a duplicate after a re-send, or a gap the node fills after a re-attach.
    if (seq != m_recvSeq)
        return true;
    // Advanced first, so the packet's channel sees the tunnel ready for the next one.
    ++m_recvSeq;
    // Its acknowledgements come behind what it sends again: until one came, the flow is its progress.
    if (!m_ackOnUpstream)
        m_progressSince = now;
    m_receivedSinceAck += packet.length();
    _onPacket(view, now);
    if (m_receivedSinceAck >= kAckBytes && m_upstream && isOpen()) {
        m_upstream->send(packet::makeAck(seq));
        m_receivedSinceAck = 0;
    }
    return true;
}

void TunnelCore::_onPacket(const packet::View& packet, uint32_t now) {
    if (!packet.hasChannel || (packet.kind != packet::kTcp && packet.kind != packet::kUdp))
        return;
    ChannelRegistry& table = _table(static_cast<packet::Kind>(packet.kind));
    if (ChannelState* channel = table.find(packet.channel))
        _deliverTo(table, channel, packet, now);
}

void TunnelCore::_deliverTo(ChannelRegistry& table, ChannelState* channel, const packet::View& packet,
                            uint32_t now) {
    m_delivering = channel;
    m_closedWhileDelivering = false;
    channel->deliver(packet, now);
    m_delivering = nullptr;
    const uint16_t id = channel->id();
    if (m_closedWhileDelivering) {
        _finish(table, id, false);  // the port is gone: it hears nothing more
    } else if (channel->m_node == ChannelState::Node::Broken) {
        _finish(table, id, true);
    }
}

void TunnelCore::sendBackups(IUpstream* upstream, uint32_t now) {
    if (!isAlive() || !upstream)
        return;
    m_lastTick = now;
    m_handSeq = m_backups.isEmpty() ? m_sendSeq : m_backups.oldestSequence();
    m_progressSince = now;
    _handOut(upstream);
}

void TunnelCore::setUpstream(IUpstream* upstream, uint32_t now) {
    if (upstream == m_upstream)
        return;
    m_upstream = upstream;
    if (!m_upstream)
        return;
    m_progressSince = now;
    m_ackOnUpstream = false;
    if (isAlive())
        _handOut(m_upstream);
}

bool TunnelCore::isStalled(uint32_t now) const {
    return isAlive() && m_upstream && !m_backups.isEmpty() &&
           static_cast<int32_t>(now - m_progressSince) >= kStallMs;
}

// ---- time

void TunnelCore::tick(uint32_t now) {
    if (!isAlive())
        return;
    m_lastTick = now;
    if (static_cast<int32_t>(now - m_lastHeard) >= kAliveMs)
        m_state = State::Dead;  // the bind service resets it
    if (static_cast<int32_t>(now - m_nextAck) >= 0) {
        // To the first period boundary after now, so acknowledgements do not drift.
        const uint32_t periods = (now - m_nextAck) / kAckIntervalMs + 1;
        m_nextAck += periods * kAckIntervalMs;
        _acknowledge();
        m_lastAckByTimer = !m_ackOnPacket;
        m_ackOnPacket = false;
    }
    m_stats.tick(now);
    // What the upstream queue held back, in case no drain was reported.
    _handOut(m_upstream);
    // Room a finished channel gave back: nothing else would wake the channels waiting for it.
    if (_roomFreed())
        _resumeBlocked();
}

int32_t TunnelCore::msUntilNextTick(uint32_t now) const {
    if (!isAlive())
        return -1;
    int32_t next = until(m_nextAck, now);
    next = std::min(next, until(m_lastHeard + kAliveMs, now));
    next = std::min(next, until(m_stats.nextWindowEnd(now), now));
    // Once stalled it stays so until the keep service moves the tunnel: that takes a whole bind, and
    // a deadline already past would wake the loop at once, again and again, until then.
    if (m_upstream && !m_backups.isEmpty() && static_cast<int32_t>(now - m_progressSince) < kStallMs)
        next = std::min(next, until(m_progressSince + kStallMs, now));
    if (_roomFreed())
        next = 0;
    if (m_upstream && m_handSeq != m_sendSeq && m_upstream->queuedBytes() < kUpstreamQueueLimit)
        next = 0;
    return next;
}

uint32_t TunnelCore::nextDeadline(uint32_t now) const {
    const int32_t ms = msUntilNextTick(now);
    return ms < 0 ? now : now + static_cast<uint32_t>(ms);
}

// Due now, the acknowledgement leaves on the tick that follows this packet, covering it. One that our
// own time sent just before the node's packet came is sent again with it, once: the next ones then fall
// due just after the node's packets instead of just before, each a wake-up of its own.
void TunnelCore::_bringAckForward(uint32_t now) {
    const int32_t ackLeft = until(m_nextAck, now);
    const bool justAfterOurs = m_lastAckByTimer && ackLeft >= kAckIntervalMs - kRephaseAckMs;
    if (ackLeft > 0 && (ackLeft <= kEarlyAckMs || justAfterOurs)) {
        m_nextAck = now;
        m_ackOnPacket = true;
    }
}

void TunnelCore::_acknowledge() {
    if (!m_upstream)
        return;
    m_upstream->send(packet::makeAck(m_recvSeq - 1));
    m_receivedSinceAck = 0;
}

void TunnelCore::_resumeBlocked() {
    if (!m_blocked)
        return;
    // Channels that still find no room note it again.
    m_blocked = false;
    m_tcp.resumeBlocked();
    m_udp.resumeBlocked();
}

int64_t TunnelCore::reserveRead(const ChannelState* asking, int64_t wanted) {
    if (_room() < wanted) {
        // Sockets with nothing to read would hold the room for ever: all but a first step of theirs is
        // taken back for a channel that reads.
        for (ChannelState* channel : m_tcp.live()) {
            if (channel != asking)
                channel->withdrawIdleRead();
        }
    }
    const int64_t granted = std::max<int64_t>(0, std::min(wanted, _room()));
    m_readReserved += granted;
    return granted;
}

// ---- channels

uint16_t TunnelCore::openChannel(packet::Kind kind, uint16_t forwardPort, IChannelPort* port, uint32_t now) {
    if (!takesConnections() || !port || (kind != packet::kTcp && kind != packet::kUdp))
        return 0;
    ChannelRegistry& table = _table(kind);
    const uint16_t id = table.pickId();
    if (id == 0)
        return 0;
    m_lastTick = now;
    ChannelState* channel = table.add(std::make_unique<ChannelState>(
        static_cast<IChannelHost*>(this), kind, id, port, makeChannelEncryptor(m_keyText, m_tunnelId),
        m_firstGrant, &m_windowBudget, &m_windowHistory));
    channel->open(forwardPort, now);
    return id;
}

void TunnelCore::applicationData(packet::Kind kind, uint16_t id, const IChannelPort* port,
                                 const uint8_t* data, int length, uint32_t now) {
    if (ChannelState* channel = _table(kind).find(id, port)) {
        m_lastTick = now;
        channel->fromApplication(data, length, now);
    }
}

void TunnelCore::applicationWrote(packet::Kind kind, uint16_t id, const IChannelPort* port, int bytes,
                                  uint32_t now) {
    if (ChannelState* channel = _table(kind).find(id, port)) {
        m_lastTick = now;
        channel->wrote(bytes, now);
    }
}

void TunnelCore::applicationEnded(uint16_t id, const IChannelPort* port, uint32_t now) {
    if (ChannelState* channel = m_tcp.find(id, port)) {
        m_lastTick = now;
        channel->applicationEnded();
    }
}

void TunnelCore::channelClosed(packet::Kind kind, uint16_t id, const IChannelPort* port, uint32_t now) {
    ChannelRegistry& table = _table(kind);
    ChannelState* channel = table.find(id, port);
    if (!channel)
        return;
    m_lastTick = now;
    if (channel == m_delivering) {
        m_closedWhileDelivering = true;
        return;
    }
    _finish(table, id, false);
}

void TunnelCore::_finish(ChannelRegistry& table, uint16_t id, bool abortPort) {
    std::unique_ptr<ChannelState> channel = table.detach(id);
    if (!channel)
        return;
    IChannelPort* port = channel->port();
    // Still waiting for room: the table keeps the rest and the close until the tunnel takes them.
    if (channel->finish(true))
        table.keepWaiting(std::move(channel));
    if (abortPort && port)
        port->abort();
}

const ChannelState* TunnelCore::channel(packet::Kind kind, uint16_t id) const {
    return (kind == packet::kUdp ? m_udp : m_tcp).find(id);
}

const ChannelRegistry& TunnelCore::channels(packet::Kind kind) const {
    return kind == packet::kUdp ? m_udp : m_tcp;
}

void TunnelCore::reportOverWindow(packet::Kind kind, uint16_t id, int64_t excess) {
    if (!m_report)
        return;
    m_report->warn(String(kind == packet::kUdp ? "[Forward] UDP channel " : "[Forward] TCP channel ") +
                   jx::core::Int32::format(id) + ": node sent " + jx::core::Int64::format(excess) +
                   " bytes beyond its window, closed.");
}

void TunnelCore::reportDroppedDatagram(uint16_t id, int64_t excess, bool firstOfChannel) {
    ++m_droppedDatagrams;
    if (!m_report || !firstOfChannel)
        return;
    m_report->warn(String("[Forward] UDP channel ") + jx::core::Int32::format(id) + ": node sent " +
                   jx::core::Int64::format(excess) +
                   " bytes beyond its window, datagram dropped (later ones only counted).");
}

}  // namespace tunnel
