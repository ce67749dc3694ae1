#pragma once

#include <functional>

#include "jx/core/Timer.h"
#include "tunnel_client/client/IDownstream.h"
#include "tunnel_client/client/IUpstream.h"
#include "tunnel_client/client/SessionClient.h"
#include "tunnel_client/client/TunnelInfo.h"

namespace tunnel {

// The session that carries one tunnel's data: after login it creates a tunnel to a target
// ("tunnel_create") or re-attaches a known one ("tunnel_attach"), then sends the downstream tunnel's
// packets to the node and hands the node's packets back. The node must keep talking: the connection is
// dropped when no acknowledgement came for 4 s or no packet at all for 2 s (fast mode) or 4 s. The
// opening (connect, login, create or attach, up to the complete answer) has 5 s in all: every byte of a
// node that drips its answers restarts the channel's idle limit, so only an overall limit ends it. The
// opening is four round trips to a node that has just answered its measurement; 5 s leaves room in the
// 12 s start-up wait for one node that misses it, a second selection and an opening elsewhere. A
// packet the downstream tunnel finds only a faulty node could send ends the connection as a silence does.
// Not reused: the owner destroys it once it is closed, never from inside a callback. Selector thread only.
class TunnelDataClient : public SessionClient, public IUpstream {
  public:
    enum class State { Opening = 0, Open = 1, Closed = 2 };

    static constexpr int kAckSilenceMs = 4000;
    static constexpr int kDataSilenceMs = 4000;
    static constexpr int kFastDataSilenceMs = 2000;
    static constexpr int kOpenDeadlineMs = 5000;
    // The failure reported when the opening took too long (code -1, as for a lost connection).
    static const char* const kOpenTimedOut;

    // Creates a new tunnel to the target.
    TunnelDataClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                     const LoginInfo& loginInfo, int64_t targetId, bool fast);
    // Attaches an existing tunnel.
    TunnelDataClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                     const LoginInfo& loginInfo, const TunnelInfo& tunnel, bool fast);
    ~TunnelDataClient() override;

    // Only while open; otherwise the packet is dropped (the downstream keeps its copy for re-sending).
    void send(const jx::core::Binary& packet) override;
    int64_t queuedBytes() const override { return ProtocolClient::queuedBytes(); }
    // Enforces the opening deadline and the silence limits.
    void tick();
    // Until one of them passes; none when closed.
    int nextDeadline() const;

    State state() const { return m_state; }
    bool isOpening() const { return m_state != State::Closed; }  // opening or open
    bool isOpen() const { return m_state == State::Open; }

    // Borrowed; set by the owner once the tunnel is open, cleared before the client is destroyed.
    void setDownstream(IDownstream* downstream) { m_downstream = downstream; }
    IDownstream* downstream() const { return m_downstream; }

    std::function<void(const TunnelInfo&)> onOpened;
    // Login, create or attach failed or missed the opening deadline, or the session failed before that.
    std::function<void(const Error&)> onError;
    // The connection of an open tunnel closed.
    std::function<void()> onClosed;
    // The connection of an open tunnel closed because a silence limit ran out (just before onClosed).
    std::function<void()> onSilence;

  private:
    TunnelDataClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                     const LoginInfo& loginInfo, const TunnelInfo& tunnel, bool attach, bool fast);

    // The node's packets, straight from the channel: on to the downstream.
    void dataReceived(jx::core::Binary& packet) override;
    void dataSent(int bytes) override;
    void connectionClosed() override;
    void connectionTimedOut() override;
    void loggedIn(const jx::core::Dictionary<jx::core::Binary>& result) override;
    void sessionFailed(const Error& error) override;

    void _handle_tunnel_create(int64_t targetId);
    void _handle_tunnel_attach(const TunnelInfo& info);
    void _opened(const TunnelInfo& info);
    void _failed(const Error& error);
    // Abortive close, reported as silence.
    void _leave();

    IDownstream* m_downstream = nullptr;  // not owned
    TunnelInfo m_tunnel;                  // what to attach, or the target to create a tunnel to
    bool m_attach;
    // Set when the opening missed its deadline: that failure was reported, and what the session reports
    // after it (the close before login) is no news.
    bool m_gaveUp = false;
    State m_state = State::Opening;
    int m_dataSilenceMs;
    jx::core::Timer m_ackTimer;
    jx::core::Timer m_dataTimer;
    jx::core::Timer m_openDeadline;  // from construction
};

}  // namespace tunnel
