#include "tunnel_client/client/TunnelDataClient.h"

#include "jx/core/Number.h"
#include "tunnel_client/client/DicRpc.h"
#include "tunnel_client/client/TunnelPacket.h"

namespace tunnel {

using jx::core::Binary;
using jx::core::Dictionary;

const char* const TunnelDataClient::kOpenTimedOut = "Tunnel open timed out";

// The tunnel id stays empty because the create path reads just the target id; the node's reply
// supplies the real one.
TunnelDataClient::TunnelDataClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                                   const LoginInfo& loginInfo, int64_t targetId, bool fast)
    : TunnelDataClient(selector, node, loginInfo, TunnelInfo{jx::core::String(), targetId}, false, fast) {}

TunnelDataClient::TunnelDataClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                                   const LoginInfo& loginInfo, const TunnelInfo& tunnel, bool fast)
    : TunnelDataClient(selector, node, loginInfo, tunnel, true, fast) {}

TunnelDataClient::TunnelDataClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                                   const LoginInfo& loginInfo, const TunnelInfo& tunnel, bool attach,
                                   bool fast)
    : SessionClient(selector, node, loginInfo),
      m_tunnel(tunnel),
      m_attach(attach),
      m_dataSilenceMs(fast ? kFastDataSilenceMs : kDataSilenceMs),
      m_ackTimer(kAckSilenceMs),
      m_dataTimer(m_dataSilenceMs),
      m_openDeadline(kOpenDeadlineMs) {}

TunnelDataClient::~TunnelDataClient() = default;

void TunnelDataClient::loggedIn(const Dictionary<Binary>&) {
    if (m_attach) {
        _handle_tunnel_attach(m_tunnel);
    } else {
        _handle_tunnel_create(m_tunnel.targetId);
    }
}

void TunnelDataClient::sessionFailed(const Error& error) {
    if (!m_gaveUp)
        _failed(error);
}

void TunnelDataClient::dataSent(int) {
    if (m_state == State::Open && m_downstream)
        m_downstream->upstreamDrained();
}

void TunnelDataClient::send(const Binary& packet) {
    if (m_state == State::Open)
        sendData(packet);
}

void TunnelDataClient::_leave() {
    disconnect();
    // Interval 0 counts as expired: the close that follows is reported as silence.
    m_ackTimer.setInterval(0);
    m_dataTimer.setInterval(0);
}

int TunnelDataClient::nextDeadline() const {
    if (m_state == State::Opening)
        return m_openDeadline.remaining();
    if (m_state != State::Open || m_ackTimer.interval() == 0 || m_dataTimer.interval() == 0)
        return jx::core::Timer::NO_DEADLINE;
    return jx::core::Timer::sooner(m_ackTimer.remaining(), m_dataTimer.remaining());
}

void TunnelDataClient::tick() {
    if (m_state == State::Opening && m_openDeadline.expired()) {
        // The close that follows, before login, is no second failure.
        m_gaveUp = true;
        disconnect();
        _failed(Error{-1, kOpenTimedOut});
        return;
    }
    if (m_state != State::Open)
        return;
    if (m_ackTimer.interval() == 0 || m_dataTimer.interval() == 0)
        return;
    if (!m_ackTimer.expired() && !m_dataTimer.expired())
        return;
    _leave();
}

void TunnelDataClient::_handle_tunnel_create(int64_t targetId) {
    Dictionary<Binary> params;
    params.set("target_id", jx::core::toUtf8(jx::core::Int64::format(targetId)));
    rpc()->call(
        "tunnel_create", params,
        [this, targetId](const Dictionary<Binary>& result) {
            _opened(TunnelInfo{jx::core::fromUtf8(result["tunnel_id"]), targetId});
        },
        [this](const Error& error) { _failed(error); });
}

void TunnelDataClient::_handle_tunnel_attach(const TunnelInfo& info) {
    Dictionary<Binary> params;
    params.set("tunnel_id", jx::core::toUtf8(info.tunnelId));
    params.set("target_id", jx::core::toUtf8(jx::core::Int64::format(info.targetId)));
    rpc()->call(
        "tunnel_attach", params, [this, info](const Dictionary<Binary>&) { _opened(info); },
        [this](const Error& error) { _failed(error); });
}

void TunnelDataClient::_opened(const TunnelInfo& info) {
    // An answer completed after the deadline opens nothing.
    if (m_state != State::Opening)
        return;
    m_ackTimer.setInterval(kAckSilenceMs);
    m_dataTimer.setInterval(m_dataSilenceMs);
    m_state = State::Open;
    if (onOpened)
        onOpened(info);
}

void TunnelDataClient::_failed(const Error& error) {
    // With the state Closed, a connection close that follows finds no open tunnel and reports
    // neither onSilence nor onClosed.
    m_state = State::Closed;
    if (onError)
        onError(error);
}

void TunnelDataClient::dataReceived(Binary& packet) {
    m_dataTimer.reset();
    if (m_state == State::Open && m_downstream) {
        if (packet::isAck(packet))
            m_ackTimer.reset();
        // A faulty node is left as a silent one is: marked failed, and the tunnel moves on.
        if (!m_downstream->receive(packet))
            _leave();
    }
}

void TunnelDataClient::connectionClosed() {
    const State previous = m_state;
    m_state = State::Closed;
    if (previous == State::Open) {
        if (m_ackTimer.expired() || m_dataTimer.expired()) {
            if (onSilence)
                onSilence();
        }
        if (onClosed)
            onClosed();
    }
    // The session's own close handling: a close before login is its failure.
    SessionClient::connectionClosed();
}

void TunnelDataClient::connectionTimedOut() {
    m_ackTimer.setInterval(0);
    m_dataTimer.setInterval(0);
}

}  // namespace tunnel
