#include "tunnel_client/forward/ForwardTunnel.h"

#include <algorithm>

#include "jx/core/Number.h"
#include "jx/core/Timer.h"
#include "jx/util/ILogRecorder.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/TcpForwardManager.h"
#include "tunnel_client/forward/UdpForwardManager.h"

namespace tunnel {

ForwardTunnel::ForwardTunnel(jx::net::SocketEventSelector* selector, jx::net::IpAddress clientAddress,
                             const jx::core::String& keyText)
    : m_tcp(std::make_unique<TcpForwardManager>(selector, this, clientAddress, keyText)),
      m_udp(std::make_unique<UdpForwardManager>(selector, this, clientAddress, keyText)) {}

ForwardTunnel::~ForwardTunnel() {
    // The forwards close their connections abortively, and end their UDP channels silently, as they go.
    m_udp.reset();
    m_tcp.reset();
}

bool ForwardTunnel::open(const jx::core::String& tunnelId) {
    if (!DownstreamTunnel::open())
        return false;
    m_tunnelId = tunnelId;
    return true;
}

void ForwardTunnel::reset() {
    m_tcp->closeAll();
    if (m_udp)
        m_udp->closeAll();
    DownstreamTunnel::reset();
    m_tunnelId.clear();
    m_blocked = false;
}

void ForwardTunnel::onPacket(const packet::View& packet) {
    switch (packet.kind) {
        case packet::kTcp:
            m_tcp->deliver(packet);
            break;
        case packet::kUdp:
            if (m_udp)
                m_udp->deliver(packet);
            break;
        default:
            break;
    }
}

void ForwardTunnel::reportOverWindow(packet::Kind kind, uint16_t channelId, int64_t excess) {
    if (!m_log)
        return;
    m_log->warn(jx::core::String(kind == packet::kUdp ? "[Forward] UDP channel " : "[Forward] TCP channel ") +
                jx::core::Int32::format(channelId) + ": node sent " + jx::core::Int64::format(excess) +
                " bytes beyond its window, closed.");
}

void ForwardTunnel::reportDroppedDatagram(uint16_t channelId, int64_t excess, bool firstOfChannel) {
    ++m_droppedDatagrams;
    if (!m_log || !firstOfChannel)
        return;
    m_log->warn(jx::core::String("[Forward] UDP channel ") + jx::core::Int32::format(channelId) +
                ": node sent " + jx::core::Int64::format(excess) +
                " bytes beyond its window, datagram dropped (later ones only counted).");
}

int64_t ForwardTunnel::reserveRead(int64_t wanted) {
    const int64_t room = backups().limit() - backups().bytes() - m_readReserved;
    const int64_t granted = std::max<int64_t>(0, std::min(wanted, room));
    m_readReserved += granted;
    return granted;
}

void ForwardTunnel::onAckOfUnsent(uint32_t ack) {
    if (!m_log)
        return;
    m_log->warn(jx::core::String("[Tunnel] Node acknowledged ") + jx::core::Int64::format(ack) +
                ", never sent (last " +
                jx::core::Int64::format(static_cast<uint32_t>(nextSendSequence() - 1)) + "), to leave it.");
}

// Due at once only when room came back since a channel found none: a try before would only repeat.
int ForwardTunnel::nextDeadline() const {
    const int64_t used = backups().bytes() + m_readReserved;
    if (isAlive() && m_blocked && used < backups().limit() && used < m_usedWhenBlocked)
        return 0;
    return DownstreamTunnel::nextDeadline();
}

void ForwardTunnel::onTick() {
    // Room a finished channel gave back: nothing else would wake the channels waiting for it.
    if (m_blocked && backups().bytes() + m_readReserved < backups().limit())
        onBackupsReleased();
}

void ForwardTunnel::onBackupsReleased() {
    if (!m_blocked)
        return;
    // Channels that still find no room note it again.
    m_blocked = false;
    m_tcp->resumeBlocked();
    if (m_udp)
        m_udp->resumeBlocked();
}

}  // namespace tunnel
