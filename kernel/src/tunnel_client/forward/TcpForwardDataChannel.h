#pragma once

#include <cstdint>

#include "tunnel_client/engine/IChannelPort.h"
#include "tunnel_client/engine/TunnelCore.h"
#include "tunnel_client/forward/tcp_channel/TcpChannel.h"

namespace tunnel {

// The socket glue of one forwarded TCP connection: the application's local socket as the port of a
// channel of the tunnel core. What the socket reads goes to the core, and the core says how much it may
// read (the node's grants, in read steps reserved against the kept copies' room), what to write to the
// application, and when to end or reset it; what the application took is reported back for the grants.
//
// Neither end's close may cost the other its last bytes. When the application ends its stream the core
// sends the close at once, and for kLingerMs what the node sent before it saw the close is still written
// to the application (the socket's half-open time). When the node closes, what is queued is written and
// the application's stream ended in order; what the application still sends is read and dropped for up to
// kLingerMs (the socket's close linger), as a close with unread bytes would reset the connection and
// destroy the response the application has not read yet.
//
// Owned by its forward's channel server, destroyed by the server's tick once closed; the core is borrowed
// and outlives it. Selector thread only.
class TcpForwardDataChannel : public jx::net::TcpChannel, public IChannelPort {
  public:
    static constexpr int kInitialCredit = TunnelCore::kTcpInitialCredit;
    static constexpr int kLingerMs = TunnelCore::kLingerMs;
    static constexpr int kReadSize = TunnelCore::kReadSize;
    static constexpr int kFirstReadStep = TunnelCore::kFirstReadStep;

    TcpForwardDataChannel(jx::net::Socket* socket, jx::net::SocketEventSelector* selector, TunnelCore* core);
    ~TcpForwardDataChannel() override;

    // Opens the channel for the forward's port; false when the core has no id left or takes none.
    bool open(uint16_t forwardPort);

    uint16_t channelId() const { return m_channelId; }
    // The core still holds the channel.
    bool isLive() const { return _state() != nullptr; }
    bool isConnected() const { return _state() && _state()->isConnected(); }
    int64_t debt() const { return _state() ? _state()->debt() : 0; }
    bool isBlocked() const { return _state() && _state()->isBlocked(); }

    // The core's port.
    void write(const uint8_t* data, int length) override;
    void allowRead(int64_t bytes) override;
    int64_t withdrawRead(int64_t bytes) override;
    void end() override;
    void abort() override;
    int64_t unread() const override;

  protected:
    // Read in place: straight from the read buffer into the core.
    void onBytesReceived(const uint8_t* data, int length) override;

  private:
    const ChannelState* _state() const { return m_core->channels(packet::kTcp).find(m_channelId, this); }
    void _onSent(int bytes);
    void _onClosed();
    void _onApplicationEnded();

    TunnelCore* m_core;  // not owned
    uint16_t m_channelId = 0;
    bool m_applicationEnded = false;  // waiting only for the node's last bytes
};

}  // namespace tunnel
