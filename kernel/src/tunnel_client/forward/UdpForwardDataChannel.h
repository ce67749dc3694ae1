#pragma once

#include <cstdint>
#include <memory>

#include "jx/core/Binary.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ChannelLink.h"
#include "tunnel_client/forward/udp_channel/UdpChannel.h"

namespace tunnel {

class DataEncryptor;
class UdpForward;

// The datagrams of one application endpoint as a numbered channel in the tunnel, one datagram per data
// message. Flow control both ways: the node may have the channel's receive window in flight to us (the first
// grant, grown while the endpoint keeps up, see ReceiveWindow) and is granted more as datagrams go to the
// endpoint; a datagram beyond the grants is dropped and counted (ChannelLink), so what waits on the
// shared socket for this endpoint never exceeds the window. We take the endpoint's datagrams only as far
// as the node granted, starting 65536 bytes in debt (the first datagrams go out before any grant). A datagram
// the tunnel cannot take at once is dropped and its bytes are credited back, since the node never sees them
// and so never grants them again.
//
// created (open sent) -> connected (open reply) -> closing / aborting (node's close, refused open,
// undecipherable data) or idle for 120 s -> on the next tick closed (close sent), then destroyed by the
// channel server. Owned by the server; the UdpForward outlives it. Selector thread only.
class UdpForwardDataChannel : public UdpChannel {
  public:
    static constexpr int kInitialCredit = 65536;

    // A null encryptor sends payloads in clear. firstGrant is the window granted the node at the start.
    UdpForwardDataChannel(jx::net::UdpSocketChannel* socketChannel, const jx::net::SocketAddress& endpoint,
                          UdpForward* forward, uint16_t channelId, std::unique_ptr<DataEncryptor> encryptor,
                          int firstGrant);
    ~UdpForwardDataChannel() override;

    // A packet from the node addressed to this channel.
    void deliver(const packet::View& packet);
    // The tunnel has room again.
    void resume();

    uint16_t channelId() const { return m_channelId; }
    bool isConnected() const { return m_link.isConnected(); }
    int64_t debt() const { return m_link.debt(); }
    bool isBlocked() const { return m_link.isBlocked(); }
    const ReceiveWindow& receiveWindow() const { return m_link.receiveWindow(); }

  private:
    void _onReceived(jx::core::Binary& data);
    void _onSent(int bytes);
    void _onClosed();
    void _onCredit(int64_t credit);
    void _toEndpoint(const uint8_t* data, int length);

    UdpForward* m_forward;  // not owned
    uint16_t m_channelId;
    ChannelLink m_link;  // its outbox is handed to the forward if still blocked at the end
};

}  // namespace tunnel
