#pragma once

#include <memory>

#include "jx/net/SocketAddress.h"
#include "tunnel_client/client/Error.h"
#include "tunnel_client/client/LoginInfo.h"
#include "tunnel_client/client/TunnelInfo.h"

namespace jx::net {
class SocketEventSelector;
}
namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

class ForwardTunnel;
class INodeFailures;
class TunnelDataClient;

// Binds the tunnel of one tunnel client to one node: a TunnelDataClient that creates the tunnel, or
// re-attaches the one it remembers, becomes the downstream tunnel's upstream once it is open (after the
// kept packets were sent to it again). It remembers the tunnel across unbinds and forgets it when the
// node no longer knows it (201) or the downstream tunnel died. A node that refuses, fails, misses the
// opening deadline or falls silent is marked failed with the node selection; a node that answers the
// bound client's attach with 201 is not (it works, it only lost the tunnel): the new tunnel is created
// there at once.
//
// A move (moveTo) makes before it breaks: a second client attaches the tunnel at the new node while the
// bound one still carries it, and only once the attach succeeded is the old client unbound and the new
// one made the upstream, with the kept packets re-sent as after a failure. A move whose attach fails
// leaves the tunnel where it was; an unbind while a move is under way lets the move's client go on as
// an ordinary bind.
//
// A client is never destroyed inside its own callbacks: the keep service unbinds a failed bound client
// within 100 ms, and tick() drops a move's client that failed. Owns both clients; the selector, the
// downstream tunnel, where failed nodes go and the log are borrowed and outlive the service. Selector
// thread only.
class UpstreamBindService {
  public:
    // The clients log in with loginInfo and create their tunnels to targetId; fast selects the 2 s data
    // silence limit.
    UpstreamBindService(jx::net::SocketEventSelector* selector, const LoginInfo& loginInfo, int64_t targetId,
                        bool fast, ForwardTunnel* downstream, INodeFailures* failures,
                        jx::util::ILogRecorder* log);
    virtual ~UpstreamBindService();  // unbinds
    UpstreamBindService(const UpstreamBindService&) = delete;
    UpstreamBindService& operator=(const UpstreamBindService&) = delete;

    // Nothing happens while a client is bound.
    void bind(const jx::net::SocketAddress& node);
    // Unbinds the bound client; a move under way goes on as the bound client.
    void unbind();
    // Attaches the remembered tunnel at node while the bound client carries it; false (nothing happens)
    // unless the bound client is open, no move is under way and node is another node.
    bool moveTo(const jx::net::SocketAddress& node);
    bool isMoving() const { return m_next != nullptr; }
    bool isBound() const { return m_client != nullptr; }
    bool isOpening() const;  // bound, and the client is connecting, logging in, creating or open
    bool isOpen() const;     // bound, and the client's tunnel is open
    // The bound client's node, or "any".
    const jx::net::SocketAddress& boundNode() const;
    // About every 100 ms: a dead downstream tunnel, opening the downstream, a failed move, the clients'
    // own limits.
    void tick();
    // 0 while tick() has a step to take now, else the bound and the moving clients' limits.
    int nextDeadline() const;

    const TunnelInfo& rememberedTunnel() const { return m_tunnel; }

  private:
    void _install(TunnelDataClient* client);
    void _onOpened(const TunnelInfo& info);
    void _onMoved(const TunnelInfo& info);
    void _onError(TunnelDataClient* client, const Error& error);
    void _dropNext();
    void _forgetTunnel();

    jx::net::SocketEventSelector* m_selector;  // not owned
    LoginInfo m_loginInfo;
    int64_t m_targetId;
    ForwardTunnel* m_downstream;    // not owned
    INodeFailures* m_failures;      // not owned
    jx::util::ILogRecorder* m_log;  // not owned
    std::unique_ptr<TunnelDataClient> m_client;
    std::unique_ptr<TunnelDataClient> m_next;  // a move's client, attaching while m_client carries the tunnel
    TunnelInfo m_tunnel;                       // empty id: none remembered
    bool m_attaching = false;                  // the bound client attaches the remembered tunnel
    jx::net::SocketAddress m_createAt;         // the node that answered 201, to create at; any: none
    bool m_fast;
};

}  // namespace tunnel
