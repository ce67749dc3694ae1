#include "tunnel_client/engine/ChannelState.h"

#include <algorithm>
#include <climits>

#include "jx/core/Assert.h"
#include "tunnel_client/engine/IChannelPort.h"

namespace tunnel {

using jx::core::Binary;

ChannelState::ChannelState(IChannelHost* host, packet::Kind kind, uint16_t id, IChannelPort* port,
                           std::unique_ptr<DataEncryptor> encryptor, int firstGrant, WindowBudget* budget,
                           WindowHistory* history)
    : m_host(host),
      m_kind(kind),
      m_id(id),
      m_port(port),
      m_encryptor(std::move(encryptor)),
      m_window(firstGrant, budget, history),
      m_readStep(kFirstReadStep) {
    // Asked once per growth epoch: what the application has not read yet does not count as read.
    m_window.setBacklog(port);
}

ChannelState::~ChannelState() {
    _releaseRoom();
}

ChannelState::Phase ChannelState::phase() const {
    if (!m_port)
        return Phase::Closed;
    if (m_node == Node::Closed)
        return Phase::NodeEnded;
    if (m_closeSent)
        return Phase::AppEnded;
    return m_node == Node::Connected ? Phase::Connected : Phase::Opening;
}

void ChannelState::open(uint16_t forwardPort, uint32_t now) {
    _queueOpen(forwardPort);
    _queueGrant(m_window.open(now));
    // The first bytes go out before the node has granted anything: the channel lends them to itself.
    const int lent = m_kind == packet::kUdp ? kUdpInitialCredit : kTcpInitialCredit;
    m_debt.lend(lent);
    if (m_kind == packet::kUdp) {
        m_port->allowRead(lent);
        return;
    }
    m_credit = lent;
    _feed();
}

void ChannelState::deliver(const packet::View& packet, uint32_t now) {
    if (!m_port)
        return;
    switch (packet.type) {
        case packet::kOpenReply: {
            const std::optional<uint8_t> result = packet.openResult();
            if (m_node != Node::Opening || !result)
                return;
            if (*result == 0) {
                _abort();
            } else {
                m_node = Node::Connected;
            }
            break;
        }
        case packet::kClose:
            if (m_node != Node::Connected)
                return;
            m_node = Node::Closed;
            _releaseRoom();  // the application's side reads no more
            m_port->end();
            break;
        case packet::kData:
            // An empty piece of a stream carries nothing for the application; an empty datagram does.
            if (m_kind == packet::kTcp && packet.payloadLength() == 0)
                return;
            if (m_node == Node::Connected && packet.hasPayload())
                _onData(packet, now);
            break;
        case packet::kWindow: {
            const std::optional<int32_t> grant = packet.grant();
            if (m_node == Node::Connected && grant)
                _credit(m_debt.settle(*grant));
            break;
        }
        default:
            break;
    }
}

void ChannelState::_onData(const packet::View& packet, uint32_t now) {
    const int length = packet.payloadLength();
    if (!m_encryptor) {
        _take(packet.payload(), length, now);
        return;
    }
    Binary plain;
    if (!m_encryptor->decrypt(plain, Binary(packet.payload(), length), packet.sequence)) {
        _abort();
        return;
    }
    // Grants count the bytes the application gets, so the window is checked on the deciphered ones.
    _take(plain.data(), plain.length(), now);
}

void ChannelState::_take(const uint8_t* data, int length, uint32_t now) {
    if (const int64_t excess = m_window.received(length, now)) {
        if (m_kind == packet::kUdp) {
            // A node that sends a whole datagram while any credit is left overshoots by up to one
            // datagram each time it runs out. Dropped as UDP may drop it; its bytes count as taken, so
            // the grants still cover what the node counts as sent and its window does not shrink.
            ++m_droppedDatagrams;
            m_host->reportDroppedDatagram(m_id, excess, m_droppedDatagrams == 1);
            wrote(length, now);
            return;
        }
        // A node that ignores its window would make us queue without bound; the tunnel's other channels
        // go on. The close reaches the node once the channel has ended.
        m_host->reportOverWindow(m_kind, m_id, excess);
        _abort();
        return;
    }
    if (length > 0 || m_kind == packet::kUdp)
        m_port->write(data, length);
}

void ChannelState::_abort() {
    m_node = Node::Broken;  // nothing more from the node is taken
}

void ChannelState::_credit(int64_t credit) {
    if (credit <= 0)
        return;
    if (m_kind == packet::kUdp) {
        m_port->allowRead(std::min<int64_t>(credit, INT_MAX));
        return;
    }
    m_credit += credit;
    _feed();
}

void ChannelState::_feed() {
    // Back-pressure: nothing more is read while the tunnel cannot take what waits.
    if (m_kind != packet::kTcp || !m_port || m_closeSent || m_node == Node::Closed ||
        m_node == Node::Broken || _messagesWait())
        return;
    const int64_t wanted = std::min<int64_t>(m_credit, m_readStep - m_socketCredit);
    if (wanted <= 0)
        return;
    const int64_t room = m_host->reserveRead(this, wanted);
    if (room < wanted) {
        m_waitsForRoom = true;
        m_host->noteBlocked();
    }
    if (room <= 0)
        return;
    m_readSinceGiven = false;
    // Counted before the port hears of it: its socket may read at once.
    m_socketCredit += room;
    m_credit -= room;
    m_port->allowRead(room);
}

void ChannelState::_releaseRoom() {
    if (m_socketCredit > 0)
        m_host->releaseRead(m_socketCredit);
    m_socketCredit = 0;
}

void ChannelState::fromApplication(const uint8_t* data, int length, uint32_t /*now*/) {
    if (length < 0 || !m_port)
        return;
    if (m_kind == packet::kUdp) {
        // Bytes the node never sees are never granted back: without returning them the channel would
        // starve after a stall of the tunnel.
        if (!_queueDatagram(data, length))
            m_port->allowRead(length);
        return;
    }
    if (length > 0)
        m_readSinceGiven = true;
    _queueData(data, length);
    // What was read is kept now (or waits here): its reservation is used up.
    const int64_t used = std::min<int64_t>(length, m_socketCredit);
    m_socketCredit -= used;
    m_host->releaseRead(used);
    if (m_socketCredit == 0 && m_readStep < kReadSize)
        m_readStep *= 2;
    _feed();
}

void ChannelState::wrote(int bytes, uint32_t now) {
    if (m_closeSent || !m_port)
        return;  // the node takes no grants after our close
    if (const int32_t grant = m_window.consumed(bytes, now))
        _queueGrant(grant);
}

void ChannelState::applicationEnded() {
    if (m_closeSent || !m_port)
        return;
    // Still connected: the node's data sent before it sees the close is written to the application.
    m_closeSent = true;
    _releaseRoom();
    _queueClose();
}

bool ChannelState::finish(bool tellNode) {
    m_port = nullptr;
    m_window.setBacklog(nullptr);
    _releaseRoom();
    m_window.release();  // the tunnel's budget is for channels that still take data
    if (tellNode && !m_closeSent) {
        m_closeSent = true;
        _queueClose();
    }
    m_waitsForRoom = false;
    return _messagesWait();
}

bool ChannelState::resume() {
    if (!_flush())
        return false;
    m_waitsForRoom = false;
    _feed();
    return true;
}

int64_t ChannelState::withdrawIdleRead() {
    if (m_kind != packet::kTcp || !m_port || m_readSinceGiven)
        return 0;
    // A first step stays: the socket still notices its application, and its read asks for more.
    const int64_t surplus = m_socketCredit - std::min<int64_t>(m_socketCredit, kFirstReadStep);
    m_readStep = kFirstReadStep;
    if (surplus <= 0)
        return 0;
    const int64_t taken = std::clamp<int64_t>(m_port->withdrawRead(surplus), 0, surplus);
    m_socketCredit -= taken;
    m_credit += taken;
    m_host->releaseRead(taken);
    return taken;
}

// ---- the messages on their way into the tunnel

bool ChannelState::_messagesWait() const {
    return m_out == Out::OpenWaits || m_out == Out::CloseWaits || m_out == Out::OpenAndCloseWait ||
           !m_data.isEmpty() || m_grant != 0;
}

void ChannelState::_queueOpen(uint16_t forwardPort) {
    const bool closeWaits = m_out == Out::CloseWaits || m_out == Out::OpenAndCloseWait;
    m_out = closeWaits ? Out::OpenAndCloseWait : Out::OpenWaits;
    m_forwardPort = forwardPort;
    _flush();
}

void ChannelState::_queueData(const uint8_t* bytes, int length) {
    if (length <= 0)
        return;
    if (_messagesWait()) {
        m_data.append(bytes, length);
        return;
    }
    int offset = 0;
    while (offset < length) {
        const int piece = std::min(kMaxPiece, length - offset);
        if (!_sendPiece(bytes + offset, piece)) {
            m_data.append(bytes + offset, length - offset);
            return;
        }
        offset += piece;
    }
}

bool ChannelState::_queueDatagram(const uint8_t* bytes, int length) {
    // Never queued, never ahead of a waiting open.
    if (_messagesWait() || length < 0 || length > packet::kMaxPayload)
        return false;
    if (!m_encryptor)
        return m_host->sendMessage(packet::makeData(m_kind, m_id, bytes, length), false);
    Binary cipher;
    if (!m_encryptor->encrypt(cipher, Binary(bytes, length), m_host->nextSendSequence())) {
        JX_ASSERT(!"Bad encryption!", "kernel/src/tunnel_client/engine/ChannelState");
    }
    // The pad can take a datagram that fits in clear past what the length field holds.
    if (cipher.length() > packet::kMaxPayload)
        return false;
    return m_host->sendMessage(packet::makeData(m_kind, m_id, cipher.data(), cipher.length()), false);
}

void ChannelState::_queueGrant(int32_t grant) {
    const bool blocked = _messagesWait();
    m_grant += grant;
    if (!blocked)
        _flush();
}

void ChannelState::_queueClose() {
    const bool blocked = _messagesWait();
    const bool openWaits = m_out == Out::OpenWaits || m_out == Out::OpenAndCloseWait;
    m_out = openWaits ? Out::OpenAndCloseWait : Out::CloseWaits;
    if (!blocked)
        _flush();
}

bool ChannelState::_flush() {
    if (m_out == Out::OpenWaits || m_out == Out::OpenAndCloseWait) {
        if (!m_host->sendMessage(packet::makeOpen(m_kind, m_id, m_forwardPort), true))
            return false;
        m_out = m_out == Out::OpenAndCloseWait ? Out::CloseWaits : Out::Open;
    }
    if (!m_data.isEmpty()) {
        int offset = 0;
        while (offset < m_data.length()) {
            const int piece = std::min(kMaxPiece, m_data.length() - offset);
            if (!_sendPiece(m_data.data() + offset, piece)) {
                m_data.erase(0, offset);
                return false;
            }
            offset += piece;
        }
        m_data.clear();
        m_data.compact();
    }
    if (m_grant != 0) {
        const int32_t grant = static_cast<int32_t>(std::clamp<int64_t>(m_grant, INT32_MIN, INT32_MAX));
        if (!m_host->sendMessage(packet::makeWindow(m_kind, m_id, grant), true))
            return false;
        m_grant -= grant;
    }
    if (m_out == Out::CloseWaits) {
        if (!m_host->sendMessage(packet::makeClose(m_kind, m_id), true))
            return false;
        m_out = Out::Closed;
    }
    return true;
}

bool ChannelState::_sendPiece(const uint8_t* bytes, int length) {
    if (!m_encryptor)
        return m_host->sendMessage(packet::makeData(m_kind, m_id, bytes, length), true);
    // Salted with the number this packet is about to get; a refused packet is enciphered again next time.
    Binary cipher;
    if (!m_encryptor->encrypt(cipher, Binary(bytes, length), m_host->nextSendSequence())) {
        JX_ASSERT(!"Bad encryption!", "kernel/src/tunnel_client/engine/ChannelState");
    }
    return m_host->sendMessage(packet::makeData(m_kind, m_id, cipher.data(), cipher.length()), true);
}

}  // namespace tunnel
