#pragma once

#include <cstdint>
#include <memory>

#include "jx/core/String.h"
#include "jx/net/SocketAddress.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ChannelTable.h"
#include "tunnel_client/engine/ReceiveWindow.h"

namespace jx::net {
class SocketEventSelector;
class UdpSocketChannel;
}  // namespace jx::net

namespace tunnel {

class ForwardTunnel;
class UdpChannel;
class UdpChannelServer;
class UdpForwardDataChannel;

// Serves one forwarded UDP port: every application endpoint that sends to it becomes a numbered channel
// in the tunnel. Owns its channel server (which owns the socket and the data channels). The
// ForwardTunnel and the table of the tunnel's UDP channels (where the channels take their ids, packets
// find them and the outboxes of ended ones wait for room in the tunnel) are borrowed and outlive it.
// Selector thread only.
class UdpForward {
  public:
    using DataChannel = UdpForwardDataChannel;
    static constexpr int kMaxChannels = 1024;
    static constexpr int kIdleTimeoutMs = 120000;  // 2 minutes

    UdpForward(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
               const jx::net::SocketAddress& listen, const jx::core::String& keyText,
               ChannelTable<UdpForwardDataChannel>* channels);
    virtual ~UdpForward();  // ends every channel without messages to the node

    // The socket is bound.
    bool isValid() const;
    // The bound port (the one picked by the system when 0 was asked for).
    int port() const { return m_port; }
    ForwardTunnel* tunnel() const { return m_tunnel; }

    // Destroys this forward's channels without messages to the node.
    void closeAll();
    // Live channels of this forward.
    int channelCount() const { return m_live; }
    // The window channels opened from now on grant the node at their start.
    void setFirstGrant(int bytes) { m_firstGrant = bytes; }
    UdpChannelServer* server() const { return m_server.get(); }

    // From the data channels: an ended channel takes no more packets; its outbox, when it still waits
    // for room, is kept by the table until flushed.
    void detach(uint16_t channelId, const UdpForwardDataChannel* channel);
    void keepOutbox(std::unique_ptr<ChannelOutbox> outbox);

  private:
    std::unique_ptr<UdpChannel> _create(jx::net::UdpSocketChannel* socketChannel,
                                        const jx::net::SocketAddress& endpoint);

    ForwardTunnel* m_tunnel;  // not owned
    jx::core::String m_keyText;
    int m_port;
    int m_firstGrant = kReceiveWindow;
    ChannelTable<UdpForwardDataChannel>* m_channels;  // not owned
    int m_live = 0;
    std::unique_ptr<UdpChannelServer> m_server;
};

}  // namespace tunnel
