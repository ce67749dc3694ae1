#pragma once

#include <cstdint>
#include <memory>

#include "jx/net/SocketAddress.h"

namespace jx::net {
class Socket;
class SocketEventSelector;
class TcpChannel;
class TcpChannelServer;
}  // namespace jx::net

namespace tunnel {

class TunnelCore;

// Listens on one forwarded TCP port and hands every accepted connection to the tunnel core as a new
// channel, through its socket glue (TcpForwardDataChannel). Owns its channel server (which owns the data
// channels); the core is borrowed and outlives it. Selector thread only.
class TcpForward {
  public:
    static constexpr int kMaxChannels = 1024;
    static constexpr int kKeptCapacity = 16384;
    static constexpr int kIdleTimeoutMs = 900000;  // 15 minutes

    TcpForward(jx::net::SocketEventSelector* selector, TunnelCore* core,
               const jx::net::SocketAddress& listen);
    virtual ~TcpForward();  // closes every connection abortively

    bool isValid() const;
    int port() const { return m_port; }
    // The window channels opened from now on grant the node at their start (the tunnel's setting: one
    // for all its forwards).
    void setFirstGrant(int bytes);
    // Closes every connection of this forward that the core still holds abortively, and destroys them
    // all (the core's reset comes first, so the node hears nothing); the application sees a reset.
    void closeAll();
    // Connections of this forward whose channel the core still holds.
    int channelCount() const;
    jx::net::TcpChannelServer* server() const { return m_server.get(); }

  private:
    std::unique_ptr<jx::net::TcpChannel> _accept(jx::net::Socket* socket,
                                                 jx::net::SocketEventSelector* selector);

    TunnelCore* m_core;  // not owned
    int m_port;
    std::unique_ptr<jx::net::TcpChannelServer> m_server;
};

}  // namespace tunnel
