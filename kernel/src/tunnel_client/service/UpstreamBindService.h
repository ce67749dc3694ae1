#pragma once

#include <memory>

#include "client/Error.h"
#include "client/TunnelInfo.h"
#include "jx/net/SocketAddress.h"

namespace tunnel {

class ITunnelContext;
class TunnelDataClient;

// Binds the tunnel of one tunnel client to one node: a TunnelDataClient that creates the tunnel, or
// re-attaches the one it remembers, becomes the downstream tunnel's upstream once it is open (after the
// kept packets were sent to it again). It remembers the tunnel across unbinds and forgets it when the
// node no longer knows it (201) or the downstream tunnel died. A node that refuses, fails or falls silent
// is marked failed with the node selection. The client is never destroyed inside its own callbacks: the
// keep service unbinds it within 100 ms. Owns the client; the context is borrowed and outlives the
// service. Selector thread only.
class UpstreamBindService {
  public:
    UpstreamBindService(ITunnelContext* context, bool fast);
    virtual ~UpstreamBindService();  // unbinds
    UpstreamBindService(const UpstreamBindService&) = delete;
    UpstreamBindService& operator=(const UpstreamBindService&) = delete;

    // Nothing happens while a client is bound.
    void bind(const jx::net::SocketAddress& node);
    void unbind();
    bool isBound() const { return m_client != nullptr; }
    bool isOpening() const;  // bound, and the client is connecting, logging in, creating or open
    bool isOpen() const;     // bound, and the client's tunnel is open
    // The bound client's node, or "any".
    const jx::net::SocketAddress& boundNode() const;
    // About every 100 ms: a dead downstream tunnel, opening the downstream, the client's silence limits.
    void tick();

    const TunnelInfo& rememberedTunnel() const { return m_tunnel; }

  private:
    void _onOpened(const TunnelInfo& info);
    void _onError(const Error& error);
    void _forgetTunnel();

    ITunnelContext* m_context;  // not owned
    std::unique_ptr<TunnelDataClient> m_client;
    TunnelInfo m_tunnel;       // empty id: none remembered
    bool m_attaching = false;  // the bound client attaches the remembered tunnel
    bool m_fast;
};

}  // namespace tunnel
