#pragma once

#include <cstdint>
#include <memory>

#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "jx/net/SocketAddress.h"
#include "tunnel_client/client/LoginInfo.h"

namespace jx::net {
class SocketEventSelector;
}
namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

class ForwardTunnel;
class NodeManager;
class NodeSelectService;
class TunnelKeepService;
class TunnelLog;
class UpstreamBindService;

// Everything done for one protected target: its nodes, its local TCP and UDP forwards, its downstream
// tunnel, and the services that select a node, bind the tunnel to it and keep it bound. Nothing connects
// at construction; the first tick starts the first selection once nodes exist. Forwarded connections are
// taken only once the tunnel is open.
//
// Owns everything below it and wires it: each service is handed what it uses, and the bind service
// reports failed nodes to the selection. The selector and the recorder are borrowed and outlive it.
// Destruction closes every forwarded connection and the tunnel connection (nothing tells the node the
// tunnel ends). Constructed, ticked, queried and destroyed on the selector's thread.
class TunnelClient {
  public:
    // An empty forward key text sends payloads in clear; fast selects the 2 s data silence limit.
    TunnelClient(jx::util::ILogRecorder* recorder, jx::net::SocketEventSelector* selector,
                 const LoginInfo& loginInfo, int64_t targetId, jx::net::IpAddress clientAddress,
                 const jx::core::String& forwardKeyText, bool fast);
    ~TunnelClient();
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // False when a node with that address exists.
    bool addNode(const jx::net::SocketAddress& address, const jx::core::String& type);
    // False when the port is already forwarded by this client or cannot be opened on the client address.
    bool addTcpForward(int port);
    bool addUdpForward(int port);

    // The downstream tunnel, the bind, the keep and the selection, in that order: after every cycle of
    // the loop, which waits no longer than nextDeadline().
    void tick();
    // Milliseconds until one of them has timed work, or none.
    int nextDeadline() const;
    // The device's network changed: a wait between failed selections ends now.
    void networkChanged();

    // A tunnel connection is bound and not failed; isOpen: its tunnel is open.
    bool isOpening() const;
    bool isOpen() const;

    const jx::net::IpAddress& clientAddress() const { return m_clientAddress; }

    // What it holds, for the launcher and the tests to look at.
    jx::util::ILogRecorder* log();
    jx::net::SocketEventSelector* selector() { return m_selector; }
    const LoginInfo& loginInfo() const { return m_loginInfo; }
    int64_t targetId() const { return m_targetId; }
    NodeManager* nodeManager() { return m_nodeManager.get(); }
    ForwardTunnel* downstream() { return m_tunnel.get(); }
    UpstreamBindService* upstreamBindService() { return m_bind.get(); }
    NodeSelectService* nodeSelectService() { return m_select.get(); }
    TunnelKeepService* keepService() { return m_keep.get(); }

  private:
    // Declared in the order of construction, each after what it is handed; destroyed in reverse: keep,
    // bind (which unbinds), select, forwards, nodes, log.
    std::unique_ptr<TunnelLog> m_log;
    jx::net::SocketEventSelector* m_selector;  // not owned
    LoginInfo m_loginInfo;
    int64_t m_targetId;
    jx::net::IpAddress m_clientAddress;
    std::unique_ptr<NodeManager> m_nodeManager;
    std::unique_ptr<ForwardTunnel> m_tunnel;
    std::unique_ptr<NodeSelectService> m_select;
    std::unique_ptr<UpstreamBindService> m_bind;
    std::unique_ptr<TunnelKeepService> m_keep;
};

}  // namespace tunnel
