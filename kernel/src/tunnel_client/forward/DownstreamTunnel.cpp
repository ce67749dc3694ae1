#include "tunnel_client/forward/DownstreamTunnel.h"

#include "jx/core/Timer.h"

#include "tunnel_client/client/IUpstream.h"
#include "tunnel_client/client/TunnelPacket.h"

namespace tunnel {

namespace {

// Serial-number order (modulo 2^32): a comes after b.
bool isAfter(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

}  // namespace

DownstreamTunnel::DownstreamTunnel() : m_aliveTimer(0), m_ackTimer(0), m_progressTimer(kStallMs) {}

DownstreamTunnel::~DownstreamTunnel() = default;

bool DownstreamTunnel::open() {
    if (m_state != State::Closed)
        return false;
    m_aliveTimer.setInterval(kAliveMs);
    m_ackTimer.setInterval(kAckIntervalMs);
    m_ackTimer.shorten(kAckIntervalMs);  // the first tick acknowledges at once
    m_progressTimer.reset();
    m_state = State::Alive;
    return true;
}

void DownstreamTunnel::reset() {
    if (m_state == State::Closed)
        return;
    m_recvSeq = 0;
    m_sendSeq = 0;
    m_handSeq = 0;
    m_receivedSinceAck = 0;
    m_ackTimer.setInterval(0);
    m_backups.clear();
    m_state = State::Closed;
}

bool DownstreamTunnel::send(jx::core::Binary& packet) {
    if (!isAlive() || packet.length() <= 5)
        return false;
    packet::setSequence(packet, m_sendSeq);
    const bool wasEmpty = m_backups.isEmpty();
    if (!m_backups.push(packet))
        return false;
    _sendKept(packet.length(), wasEmpty);
    return true;
}

bool DownstreamTunnel::send(jx::core::Binary&& packet) {
    if (!isAlive() || packet.length() <= 5)
        return false;
    packet::setSequence(packet, m_sendSeq);
    const int length = packet.length();
    const bool wasEmpty = m_backups.isEmpty();
    if (!m_backups.push(std::move(packet)))
        return false;
    _sendKept(length, wasEmpty);
    return true;
}

// The packet just kept goes to the upstream behind those still waiting for it.
void DownstreamTunnel::_sendKept(int length, bool wasEmpty) {
    if (wasEmpty)
        m_progressTimer.reset();  // the node's time to acknowledge starts with the first packet waiting
    m_stats.addSent(length);
    ++m_sendSeq;
    _handOut(m_upstream);
}

void DownstreamTunnel::_handOut(IUpstream* upstream) {
    if (!upstream || m_handing)
        return;
    m_handing = true;
    while (m_handSeq != m_sendSeq && upstream->queuedBytes() < kUpstreamQueueLimit) {
        const jx::core::Binary* packet = m_backups.find(m_handSeq);
        if (!packet)
            break;
        upstream->send(*packet);
        ++m_handSeq;
    }
    m_handing = false;
}

void DownstreamTunnel::upstreamDrained() {
    if (isAlive())
        _handOut(m_upstream);
}

bool DownstreamTunnel::receive(const jx::core::Binary& packet) {
    if (!isAlive())
        return true;
    m_aliveTimer.reset();
    // Due now, the acknowledgement leaves on the tick that follows this cycle, covering this packet. One
    // that our timer sent just before the node's packet came is sent again with it, once: the next ones
    // then fall due just after the node's packets instead of just before, each a wake-up of its own.
    const int ackLeft = m_ackTimer.remaining();
    const bool justAfterOurs = m_lastAckByTimer && ackLeft >= kAckIntervalMs - kRephaseAckMs;
    if (ackLeft > 0 && (ackLeft <= kEarlyAckMs || justAfterOurs)) {
        m_ackTimer.shorten(ackLeft);
        m_ackOnPacket = true;
    }
    m_stats.addReceived(packet.length());
    packet::View view;
    if (!packet::parse(packet, view))
        return true;
    const uint32_t seq = view.sequence;
    if (view.isAck()) {
        // Beyond the last number stamped: no node that received our packets can say so.
        if (isAfter(seq, m_sendSeq - 1)) {
            onAckOfUnsent(seq);
            return false;
        }
        if (m_backups.ackUpTo(seq) == 0)
            return true;
        m_progressTimer.reset();
        // The node had packets this upstream was not handed yet (from the previous one): skip them.
        if (m_backups.isEmpty()) {
            m_handSeq = m_sendSeq;
        } else if (isAfter(m_backups.oldestSequence(), m_handSeq)) {
            m_handSeq = m_backups.oldestSequence();
        }
        onBackupsReleased();
        return true;
    }
    // Out of order: a duplicate after a re-send, or a gap the node fills after a re-attach.
    if (seq != m_recvSeq)
        return true;
    // Advanced first, so the packet's handler sees the tunnel ready for the next one.
    ++m_recvSeq;
    m_receivedSinceAck += packet.length();
    onPacket(view);
    if (m_receivedSinceAck >= kAckBytes && m_upstream && isOpen()) {
        m_upstream->send(packet::makeAck(seq));
        m_receivedSinceAck = 0;
    }
    return true;
}

void DownstreamTunnel::sendBackups(IUpstream* upstream) {
    if (!isAlive() || !upstream)
        return;
    m_handSeq = m_backups.isEmpty() ? m_sendSeq : m_backups.oldestSequence();
    m_progressTimer.reset();
    _handOut(upstream);
}

void DownstreamTunnel::setUpstream(IUpstream* upstream) {
    if (upstream == m_upstream)
        return;
    m_upstream = upstream;
    if (!m_upstream)
        return;
    m_progressTimer.reset();
    if (isAlive())
        _handOut(m_upstream);
}

bool DownstreamTunnel::isStalled() const {
    return isAlive() && m_upstream && !m_backups.isEmpty() && m_progressTimer.expired();
}

int DownstreamTunnel::nextDeadline() const {
    if (!isAlive())
        return jx::core::Timer::NO_DEADLINE;
    int deadline = jx::core::Timer::sooner(m_aliveTimer.remaining(), m_ackTimer.remaining());
    deadline = jx::core::Timer::sooner(deadline, m_stats.nextDeadline());
    // The keep service reads isStalled() on its checks: one must come when the limit passes.
    if (m_upstream && !m_backups.isEmpty())
        deadline = jx::core::Timer::sooner(deadline, m_progressTimer.remaining());
    return deadline;
}

void DownstreamTunnel::tick() {
    if (!isAlive())
        return;
    if (m_aliveTimer.expired())
        m_state = State::Dead;  // the bind service resets it
    if (m_ackTimer.expired()) {
        m_ackTimer.advance();
        _acknowledge();
        m_lastAckByTimer = !m_ackOnPacket;
        m_ackOnPacket = false;
    }
    m_stats.tick();
    // What the upstream queue held back, in case no drain was reported.
    _handOut(m_upstream);
    onTick();
}

void DownstreamTunnel::_acknowledge() {
    if (!m_upstream)
        return;
    m_upstream->send(packet::makeAck(m_recvSeq - 1));
    m_receivedSinceAck = 0;
}

}  // namespace tunnel
