#include "tunnel_client/forward/ChannelLink.h"

#include "jx/core/Binary.h"
#include "jx/core/Timer.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/forward/ChannelOutbox.h"
#include "tunnel_client/forward/ForwardTunnel.h"

namespace tunnel {

using jx::core::Binary;

ChannelLink::ChannelLink(ForwardTunnel* tunnel, packet::Kind kind, uint16_t channelId,
                         std::unique_ptr<DataEncryptor> encryptor, int firstGrant)
    : m_tunnel(tunnel),
      m_kind(kind),
      m_channelId(channelId),
      m_outbox(std::make_unique<ChannelOutbox>(tunnel, kind, channelId, std::move(encryptor))),
      m_window(firstGrant, tunnel ? tunnel->windowBudget() : nullptr) {}

ChannelLink::~ChannelLink() = default;

void ChannelLink::open(uint16_t port, int initialCredit) {
    m_outbox->open(port);
    m_outbox->window(m_window.open(jx::core::Timer::now()));
    m_debt.lend(initialCredit);
}

bool ChannelLink::isBlocked() const {
    return m_outbox && m_outbox->isBlocked();
}

void ChannelLink::deliver(const packet::View& packet) {
    if (!m_outbox)
        return;  // closed; the close went to the forward's keeping
    switch (packet.type) {
        case packet::kOpenReply: {
            const std::optional<uint8_t> result = packet.openResult();
            if (m_connected || !result)
                return;
            if (*result == 0) {
                onAbort();
            } else {
                m_connected = true;
            }
            break;
        }
        case packet::kClose:
            if (!m_connected)
                return;
            m_connected = false;
            onNodeClosed();
            break;
        case packet::kData:
            if (m_connected && packet.hasPayload())
                _onData(packet);
            break;
        case packet::kWindow: {
            const std::optional<int32_t> grant = packet.grant();
            if (m_connected && grant)
                onCredit(m_debt.settle(*grant));
            break;
        }
        default:
            break;
    }
}

void ChannelLink::_onData(const packet::View& packet) {
    const int length = packet.payloadLength();
    const DataEncryptor* encryptor = m_outbox->encryptor();
    if (!encryptor) {
        _take(packet.payload(), length);
        return;
    }
    Binary plain;
    if (!encryptor->decrypt(plain, Binary(packet.payload(), length), packet.sequence)) {
        onAbort();
        return;
    }
    // Grants count the bytes the application gets, so the window is checked on the deciphered ones.
    _take(plain.data(), plain.length());
}

void ChannelLink::_take(const uint8_t* data, int length) {
    if (const int64_t excess = m_window.received(length, jx::core::Timer::now())) {
        if (m_kind == packet::kUdp) {
            // A node that sends a whole datagram while any credit is left overshoots by up to one
            // datagram each time it runs out. Dropped as UDP may drop it; its bytes count as taken, so
            // the grants still cover what the node counts as sent and its window does not shrink.
            ++m_droppedDatagrams;
            m_tunnel->reportDroppedDatagram(m_channelId, excess, m_droppedDatagrams == 1);
            consumed(length);
            return;
        }
        // A node that ignores its window would make us queue without bound; the tunnel's other
        // channels go on. The close reaches the node once the channel has ended (finish).
        m_tunnel->reportOverWindow(m_kind, m_channelId, excess);
        m_connected = false;  // nothing more from the node is taken
        onAbort();
        return;
    }
    onData(data, length);
}

void ChannelLink::consumed(int bytes) {
    if (const int32_t grant = m_window.consumed(bytes, jx::core::Timer::now()))
        m_outbox->window(grant);
}

bool ChannelLink::flush() {
    return m_outbox && m_outbox->flush();
}

std::unique_ptr<ChannelOutbox> ChannelLink::finish(bool tellNode) {
    m_connected = false;
    m_window.release();  // the tunnel's budget is for channels that still take data
    if (tellNode)
        m_outbox->close();
    if (!m_outbox->isBlocked())
        m_outbox.reset();
    return std::move(m_outbox);
}

}  // namespace tunnel
