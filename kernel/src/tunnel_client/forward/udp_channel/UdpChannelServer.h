#pragma once

#include <functional>
#include <map>
#include <memory>

#include "jx/core/Binary.h"
#include "jx/core/String.h"
#include "jx/net/SocketAddress.h"
#include "jx/net/UdpSocketChannel.h"
#include "tunnel_client/forward/udp_channel/UdpChannel.h"

namespace jx::net {
class SocketEventSelector;
}

namespace tunnel {

// The shared socket of a UdpChannelServer: a UdpSocketChannel that also reports every selector tick,
// before its own handling of it. Selector thread only.
class UdpMainChannel : public jx::net::UdpSocketChannel {
  public:
    using UdpSocketChannel::UdpSocketChannel;

    // Every selector tick; must not destroy the main channel.
    std::function<void()> onTick;
    // When onTick has work next (see ISocketEventHandler::nextDeadline).
    std::function<int()> tickDeadline;

    void onEvents(int events) override;
    int nextDeadline() override;
};

// One bound UDP socket split into one UdpChannel per sending endpoint. A datagram from an endpoint
// without a channel asks the factory for one; at most maxChannels live at once, beyond that new
// endpoints are dropped. Owns the main channel and every channel, keyed by the endpoint's text
// ("127.0.0.1:5000") and ticked in key order; inactive channels are destroyed on ticks only, never
// inside their own callbacks. The selector is borrowed. Selector thread only.
class UdpChannelServer {
  public:
    static constexpr int kBufferSize = 65536;  // socket buffers, and the main channel's read credit

    // Makes the channel of a new endpoint, or null to drop its datagram (the next one asks again).
    using Factory = std::function<std::unique_ptr<UdpChannel>(jx::net::UdpSocketChannel* socketChannel,
                                                              const jx::net::SocketAddress& endpoint)>;

    // A listen endpoint that cannot be bound leaves the server invalid.
    UdpChannelServer(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& listen,
                     int maxChannels);
    virtual ~UdpChannelServer();  // destroys the channels without callbacks, then the socket
    UdpChannelServer(const UdpChannelServer&) = delete;
    UdpChannelServer& operator=(const UdpChannelServer&) = delete;

    void setFactory(Factory factory) { m_factory = std::move(factory); }
    // The socket is bound.
    bool isValid() const { return m_main->isValid(); }
    // "any" when invalid.
    const jx::net::SocketAddress& localAddress() const { return m_main->localAddress(); }
    // Destroys every channel without callbacks.
    void closeAll();

    int channelCount() const { return static_cast<int>(m_channels.size()); }
    int maxChannels() const { return m_maxChannels; }
    // The channel of an endpoint, or null.
    UdpChannel* find(const jx::net::SocketAddress& endpoint) const;
    UdpMainChannel* mainChannel() const { return m_main.get(); }

  private:
    void _received(jx::core::Binary& data, const jx::net::SocketAddress& from);
    void _sent(int bytes, const jx::net::SocketAddress& to);
    void _tick();
    int _nextDeadline() const;

    Factory m_factory;
    std::unique_ptr<UdpMainChannel> m_main;
    int m_maxChannels;
    std::map<jx::core::String, std::unique_ptr<UdpChannel>> m_channels;
};

}  // namespace tunnel
