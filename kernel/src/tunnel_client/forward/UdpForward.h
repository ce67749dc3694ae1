#pragma once

#include <cstdint>
#include <memory>

#include "jx/net/SocketAddress.h"

namespace jx::net {
class SocketEventSelector;
class UdpSocketChannel;
}  // namespace jx::net

namespace tunnel {

class TunnelCore;
class UdpChannel;
class UdpChannelServer;

// Serves one forwarded UDP port: every application endpoint that sends to it becomes a channel of the
// tunnel core, through its socket glue (UdpForwardDataChannel). Owns its channel server (which owns the
// socket and the data channels); the core is borrowed and outlives it. Selector thread only.
class UdpForward {
  public:
    static constexpr int kMaxChannels = 1024;
    static constexpr int kIdleTimeoutMs = 120000;  // 2 minutes

    UdpForward(jx::net::SocketEventSelector* selector, TunnelCore* core,
               const jx::net::SocketAddress& listen);
    virtual ~UdpForward();  // ends every channel without messages to the node

    // The socket is bound.
    bool isValid() const;
    // The bound port (the one picked by the system when 0 was asked for).
    int port() const { return m_port; }
    // The window channels opened from now on grant the node at their start (the tunnel's setting: one
    // for all its forwards).
    void setFirstGrant(int bytes);
    // Destroys this forward's channels (the core's reset comes first, so the node hears nothing).
    void closeAll();
    // Endpoints this forward serves (an ended one until the server's next tick).
    int channelCount() const;
    UdpChannelServer* server() const { return m_server.get(); }

  private:
    std::unique_ptr<UdpChannel> _create(jx::net::UdpSocketChannel* socketChannel,
                                        const jx::net::SocketAddress& endpoint);

    TunnelCore* m_core;  // not owned
    int m_port;
    std::unique_ptr<UdpChannelServer> m_server;
};

}  // namespace tunnel
