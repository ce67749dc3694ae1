#pragma once

#include <cstdint>

#include "jx/core/Binary.h"
#include "tunnel_client/engine/IChannelPort.h"
#include "tunnel_client/engine/TunnelCore.h"
#include "tunnel_client/forward/udp_channel/UdpChannel.h"

namespace tunnel {

// The socket glue of one application endpoint of a forwarded UDP port: its datagrams as the port of a
// channel of the tunnel core, one datagram per data message. The core says how many bytes of datagrams
// it may take (the node's grants after the credit lent at the start), what to send to the endpoint and
// when to end; a datagram the shared socket cannot queue is lost as UDP may lose it and reported as taken,
// so the node is granted it again.
//
// Owned by its forward's channel server, which destroys it after its close (on a tick, after the idle
// limit); the core is borrowed and outlives it. Selector thread only.
class UdpForwardDataChannel : public UdpChannel, public IChannelPort {
  public:
    static constexpr int kInitialCredit = TunnelCore::kUdpInitialCredit;

    UdpForwardDataChannel(jx::net::UdpSocketChannel* socketChannel, const jx::net::SocketAddress& endpoint,
                          TunnelCore* core);
    ~UdpForwardDataChannel() override;

    // Opens the channel for the forward's port; false when the core has no id left or takes none.
    bool open(uint16_t forwardPort);

    uint16_t channelId() const { return m_channelId; }
    bool isLive() const { return _state() != nullptr; }
    bool isConnected() const { return _state() && _state()->isConnected(); }
    int64_t debt() const { return _state() ? _state()->debt() : 0; }
    bool isBlocked() const { return _state() && _state()->isBlocked(); }

    // The core's port.
    void write(const uint8_t* data, int length) override;
    void allowRead(int64_t bytes) override;
    void end() override;
    void abort() override;

  private:
    const ChannelState* _state() const { return m_core->channels(packet::kUdp).find(m_channelId, this); }

    TunnelCore* m_core;  // not owned
    uint16_t m_channelId = 0;
};

}  // namespace tunnel
