#include "tunnel_client/forward/DownstreamTunnel.h"

#include "tunnel_client/client/IUpstream.h"
#include "tunnel_client/client/TunnelPacket.h"

namespace tunnel {

DownstreamTunnel::DownstreamTunnel() : m_aliveTimer(0), m_ackTimer(0) {}

DownstreamTunnel::~DownstreamTunnel() = default;

bool DownstreamTunnel::open() {
    if (m_state != State::Closed)
        return false;
    m_aliveTimer.setInterval(kAliveMs);
    m_ackTimer.setInterval(kAckIntervalMs);
    m_ackTimer.shorten(kAckIntervalMs);  // the first tick acknowledges at once
    m_state = State::Alive;
    return true;
}

void DownstreamTunnel::reset() {
    if (m_state == State::Closed)
        return;
    m_recvSeq = 0;
    m_sendSeq = 0;
    m_receivedSinceAck = 0;
    m_ackTimer.setInterval(0);
    m_backups.clear();
    m_state = State::Closed;
}

bool DownstreamTunnel::send(jx::core::Binary& packet) {
    if (!isAlive() || packet.length() <= 5)
        return false;
    packet::setSequence(packet, m_sendSeq);
    if (!m_backups.push(packet))
        return false;
    _sendKept(packet.length());
    return true;
}

bool DownstreamTunnel::send(jx::core::Binary&& packet) {
    if (!isAlive() || packet.length() <= 5)
        return false;
    packet::setSequence(packet, m_sendSeq);
    const int length = packet.length();
    if (!m_backups.push(std::move(packet)))
        return false;
    _sendKept(length);
    return true;
}

// The packet just kept goes to the upstream as it is kept.
void DownstreamTunnel::_sendKept(int length) {
    if (m_upstream)
        m_upstream->send(m_backups.newest());
    m_stats.addSent(length);
    ++m_sendSeq;
}

void DownstreamTunnel::receive(const jx::core::Binary& packet) {
    if (!isAlive())
        return;
    m_aliveTimer.reset();
    m_stats.addReceived(packet.length());
    packet::View view;
    if (!packet::parse(packet, view))
        return;
    const uint32_t seq = view.sequence;
    if (view.isAck()) {
        if (m_backups.ackUpTo(seq) > 0)
            onBackupsReleased();
        return;
    }
    // Out of order: a duplicate after a re-send, or a gap the node fills after a re-attach.
    if (seq != m_recvSeq)
        return;
    // Advanced first, so the packet's handler sees the tunnel ready for the next one.
    ++m_recvSeq;
    m_receivedSinceAck += packet.length();
    onPacket(view);
    if (m_receivedSinceAck >= kAckBytes && m_upstream && isOpen()) {
        m_upstream->send(packet::makeAck(seq));
        m_receivedSinceAck = 0;
    }
}

void DownstreamTunnel::sendBackups(IUpstream* upstream) {
    if (!isAlive() || !upstream)
        return;
    m_backups.forEach([upstream](const jx::core::Binary& packet) { upstream->send(packet); });
}

void DownstreamTunnel::tick() {
    if (!isAlive())
        return;
    if (m_aliveTimer.expired())
        m_state = State::Dead;  // the bind service resets it
    if (m_ackTimer.expired()) {
        m_ackTimer.advance();
        _acknowledge();
    }
    m_stats.tick();
}

void DownstreamTunnel::_acknowledge() {
    if (!m_upstream)
        return;
    m_upstream->send(packet::makeAck(m_recvSeq - 1));
    m_receivedSinceAck = 0;
}

}  // namespace tunnel
