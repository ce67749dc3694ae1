#pragma once

#include <cstdint>
#include <memory>

#include "jx/core/Binary.h"
#include "jx/core/String.h"
#include "jx/net/SocketAddress.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ChannelTable.h"
#include "tunnel_client/engine/ReceiveWindow.h"

namespace jx::net {
class Socket;
class SocketEventSelector;
class TcpChannel;
class TcpChannelServer;
}  // namespace jx::net

namespace tunnel {

class ForwardTunnel;
class TcpForwardDataChannel;

// Serves one forwarded TCP port: every accepted connection becomes a numbered channel in the tunnel.
// Owns its channel server (which owns the data channels). The ForwardTunnel and the table of the
// tunnel's TCP channels (where the channels take their ids, packets find them and the outboxes of closed
// ones wait for room in the tunnel) are borrowed and outlive it. Selector thread only.
class TcpForward {
  public:
    using DataChannel = TcpForwardDataChannel;
    static constexpr int kMaxChannels = 1024;
    static constexpr int kKeptCapacity = 16384;
    static constexpr int kIdleTimeoutMs = 900000;  // 15 minutes

    TcpForward(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
               const jx::net::SocketAddress& listen, const jx::core::String& keyText,
               ChannelTable<TcpForwardDataChannel>* channels);
    virtual ~TcpForward();  // closes every connection abortively

    bool isValid() const;
    int port() const { return m_port; }
    ForwardTunnel* tunnel() const { return m_tunnel; }

    // Destroys this forward's data channels without messages to the node; the application sees a reset.
    void closeAll();
    // Live channels of this forward.
    int channelCount() const { return m_live; }
    jx::net::TcpChannelServer* server() const { return m_server.get(); }
    // The window channels opened from now on grant the node at their start.
    void setFirstGrant(int bytes) { m_firstGrant = bytes; }

    // From the data channels: a closed channel takes no more packets; its outbox, when it still waits for
    // room, is kept by the table until flushed.
    void detach(uint16_t channelId, const TcpForwardDataChannel* channel);
    void keepOutbox(std::unique_ptr<ChannelOutbox> outbox);

  private:
    std::unique_ptr<jx::net::TcpChannel> _accept(jx::net::Socket* socket,
                                                 jx::net::SocketEventSelector* selector);

    ForwardTunnel* m_tunnel;  // not owned
    jx::core::String m_keyText;
    int m_port;
    int m_firstGrant = kReceiveWindow;
    ChannelTable<TcpForwardDataChannel>* m_channels;  // not owned
    int m_live = 0;
    std::unique_ptr<jx::net::TcpChannelServer> m_server;
};

}  // namespace tunnel
