#include "tunnel_client/forward/ChannelOutbox.h"

#include <algorithm>
#include <climits>

#include "jx/core/Assert.h"
#include "tunnel_client/forward/ForwardTunnel.h"

namespace tunnel {

ChannelOutbox::ChannelOutbox(ForwardTunnel* tunnel, packet::Kind kind, uint16_t channelId,
                             std::unique_ptr<DataEncryptor> encryptor)
    : m_tunnel(tunnel), m_kind(kind), m_channelId(channelId), m_encryptor(std::move(encryptor)) {}

bool ChannelOutbox::isBlocked() const {
    return m_state == State::OpenWaits || m_state == State::CloseWaits ||
           m_state == State::OpenAndCloseWait || !m_data.isEmpty() || m_grant != 0;
}

void ChannelOutbox::open(uint16_t port) {
    const bool closeWaits = m_state == State::CloseWaits || m_state == State::OpenAndCloseWait;
    m_state = closeWaits ? State::OpenAndCloseWait : State::OpenWaits;
    m_port = port;
    flush();
}

void ChannelOutbox::data(const uint8_t* bytes, int length) {
    if (length <= 0)
        return;
    if (isBlocked()) {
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

bool ChannelOutbox::datagram(const uint8_t* bytes, int length) {
    if (isBlocked() || length < 0 || length > packet::kMaxPayload)
        return false;
    if (!m_encryptor) {
        jx::core::Binary p = packet::makeData(m_kind, m_channelId, bytes, length);
        return m_tunnel->send(p);
    }
    jx::core::Binary cipher;
    if (!m_encryptor->encrypt(cipher, jx::core::Binary(bytes, length), m_tunnel->nextSendSequence())) {
        JX_ASSERT(!"Bad encryption!", "kernel/src/tunnel_client/forward/ChannelOutbox");
    }
    // The pad can take a datagram that fits in clear past what the length field holds.
    if (cipher.length() > packet::kMaxPayload)
        return false;
    jx::core::Binary p = packet::makeData(m_kind, m_channelId, cipher.data(), cipher.length());
    return m_tunnel->send(p);
}

void ChannelOutbox::window(int32_t grant) {
    const bool blocked = isBlocked();
    m_grant += grant;
    if (!blocked)
        flush();
}

void ChannelOutbox::close() {
    const bool blocked = isBlocked();
    const bool openWaits = m_state == State::OpenWaits || m_state == State::OpenAndCloseWait;
    m_state = openWaits ? State::OpenAndCloseWait : State::CloseWaits;
    if (!blocked)
        flush();
}

bool ChannelOutbox::flush() {
    if (m_state == State::OpenWaits || m_state == State::OpenAndCloseWait) {
        jx::core::Binary p = packet::makeOpen(m_kind, m_channelId, m_port);
        if (!_send(p))
            return false;
        m_state = m_state == State::OpenAndCloseWait ? State::CloseWaits : State::Open;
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
        jx::core::Binary p = packet::makeWindow(m_kind, m_channelId, grant);
        if (!_send(p))
            return false;
        m_grant -= grant;
    }
    if (m_state == State::CloseWaits) {
        jx::core::Binary p = packet::makeClose(m_kind, m_channelId);
        if (!_send(p))
            return false;
        m_state = State::Closed;
    }
    return true;
}

bool ChannelOutbox::_sendPiece(const uint8_t* bytes, int length) {
    if (!m_encryptor) {
        jx::core::Binary p = packet::makeData(m_kind, m_channelId, bytes, length);
        return _send(p);
    }
    // Salted with the number this packet is about to get; a refused packet is encrypted again next time.
    jx::core::Binary cipher;
    // No other packet may enter the tunnel between reading this number and the send below, or the
    // salt would not match the packet's number.
    if (!m_encryptor->encrypt(cipher, jx::core::Binary(bytes, length), m_tunnel->nextSendSequence())) {
        JX_ASSERT(!"Bad encryption!", "kernel/src/tunnel_client/forward/ChannelOutbox");
    }
    jx::core::Binary p = packet::makeData(m_kind, m_channelId, cipher.data(), cipher.length());
    return _send(p);
}

bool ChannelOutbox::_send(jx::core::Binary& p) {
    if (m_tunnel->send(std::move(p)))
        return true;
    m_tunnel->noteBlocked();
    return false;
}

}  // namespace tunnel
