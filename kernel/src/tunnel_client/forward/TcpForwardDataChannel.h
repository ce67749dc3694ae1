#pragma once

#include <cstdint>
#include <memory>

#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ChannelLink.h"
#include "tunnel_client/forward/tcp_channel/TcpChannel.h"

namespace tunnel {

class DataEncryptor;
class TcpForward;

// One forwarded TCP connection: the local socket of the application and a numbered channel in the
// tunnel. Flow control both ways: the node may have the channel's receive window in flight to us (the first
// grant, grown while the application keeps up, see ReceiveWindow) and is granted more as bytes are written
// to the application; data beyond the grants is the node's fault and ends the channel (a close to the
// node, a reset to the application), so what waits here for the application never exceeds the window.
// We read the application only as far as the node granted, starting 8192 bytes in debt (the first read
// goes out before any grant), and only as far as the tunnel can keep what we read: the socket gets at
// most one read step of the granted credit at a time (kFirstReadStep, growing to kReadSize), reserved against
// the kept copies' room (ForwardTunnel::reserveRead), so a node that grants without bound and stops reading
// costs no more than the tunnel keeps. While the tunnel cannot take more, the socket is not read
// (back-pressure).
//
// created (open sent) -> connected (open reply) -> closing (node's close) -> closed (close sent), then
// destroyed by the channel server's tick. Owned by the server; the TcpForward outlives it.
// Selector thread only.
//
// Neither end's close may cost the other its last bytes. When the application ends its stream, the node
// hears the close at once (the target sees the end of the request), but for kLingerMs what the node sent
// before it saw the close is still written to the application. When the node closes, what is queued is
// written and the application's stream ended in order; what the application still sends is read and
// dropped for up to kLingerMs, as a close with unread bytes would reset the connection and destroy the
// response the application has not read yet.
class TcpForwardDataChannel : public jx::net::TcpChannel {
  public:
    static constexpr int kInitialCredit = 8192;
    static constexpr int kLingerMs = 2000;
    // The application's socket is read in large pieces (fewer system calls and TCP window updates); the
    // tunnel's data messages still carry at most ChannelOutbox::kMaxPiece bytes each.
    static constexpr int kReadSize = 65536;
    // A channel's first reservation in the tunnel is small and doubles each time a read uses all of it,
    // up to kReadSize: thousands of idle connections then hold little of the kept copies' room, and a
    // busy one reaches full reads after a few of them.
    static constexpr int kFirstReadStep = 4096;

    // A null encryptor sends payloads in clear. firstGrant is the window granted the node at the start.
    TcpForwardDataChannel(jx::net::Socket* socket, jx::net::SocketEventSelector* selector,
                          TcpForward* forward, uint16_t channelId, std::unique_ptr<DataEncryptor> encryptor,
                          int firstGrant);
    ~TcpForwardDataChannel() override;

    // A packet from the node addressed to this channel.
    void deliver(const packet::View& packet);
    // The tunnel has room again.
    void resume();

    uint16_t channelId() const { return m_channelId; }
    bool isConnected() const { return m_link.isConnected(); }
    int64_t debt() const { return m_link.debt(); }
    // Messages wait for room in the tunnel, or granted credit waits for room to read into.
    bool isBlocked() const { return m_link.isBlocked() || m_waitsForRoom; }
    const ReceiveWindow& receiveWindow() const { return m_link.receiveWindow(); }

  protected:
    // Read in place: straight from the read buffer into data messages.
    void onBytesReceived(const uint8_t* data, int length) override;

  private:
    void _onSent(int bytes);
    void _onClosed();
    void _onApplicationEnded();
    void _onNodeClosed();
    void _onCredit(int64_t credit);
    // Lets the socket read what is granted, as far as the tunnel has room.
    void _feed();
    // The socket reads no more: its reserved room goes back to the tunnel.
    void _releaseRoom();
    void _writeToApplication(const uint8_t* data, int length);
    void _abort();

    TcpForward* m_forward;  // not owned
    uint16_t m_channelId;
    ChannelLink m_link;                   // its outbox is handed to the forward if still blocked at the end
    bool m_closeSent = false;             // the application ended its stream; the node has been told
    int64_t m_credit = 0;                 // granted (or lent to ourselves) and not yet given to the socket
    int64_t m_socketCredit = 0;           // given to the socket and not yet read: reserved in the tunnel
    int64_t m_readStep = kFirstReadStep;  // the most the socket is given at a time
    bool m_waitsForRoom = false;          // credit is left but the tunnel had no room for it
};

}  // namespace tunnel
