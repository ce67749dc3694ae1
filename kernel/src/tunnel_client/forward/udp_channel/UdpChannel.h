#pragma once

#include <cstdint>
#include <functional>

#include "jx/core/Binary.h"
#include "jx/core/Timer.h"
#include "jx/net/SocketAddress.h"

namespace jx::net {
class UdpSocketChannel;
}

namespace tunnel {

// The traffic of one application endpoint (address and port) on a shared UDP socket: datagrams from the
// endpoint accepted as far as a byte credit allows, datagrams to it queued on the shared socket, and an
// idle limit. It holds no descriptor, so it ends only on ticks: close() and abort() mark it, and the
// next tick() reports onClosed() and makes it inactive; the UdpChannelServer destroys it right after.
//
// Open -> close() Closing / abort() Aborting -> tick: onClosed() -> Inactive. The idle limit goes from
// any state to Inactive on a tick (onTimeout(), onClosed()).
//
// The shared socket channel is borrowed and outlives it. Callbacks must not destroy the channel.
// Selector thread only.
class UdpChannel {
  public:
    enum class State { Inactive, Open, Closing, Aborting };

    UdpChannel(jx::net::UdpSocketChannel* socketChannel, const jx::net::SocketAddress& endpoint);
    virtual ~UdpChannel();
    UdpChannel(const UdpChannel&) = delete;
    UdpChannel& operator=(const UdpChannel&) = delete;

    // A datagram from the endpoint, accepted by the credit.
    std::function<void(jx::core::Binary& data)> onReceived;
    // A datagram of that many bytes went to the endpoint.
    std::function<void(int bytes)> onSent;
    // The channel ended (on a tick).
    std::function<void()> onClosed;
    // The idle limit passed; onClosed follows.
    std::function<void()> onTimeout;

    // From the server: a datagram of the endpoint. One beyond the remaining credit is dropped.
    virtual void onDatagram(jx::core::Binary& data);
    // From the server: the shared socket sent a datagram of ours.
    virtual void onDatagramSent(int bytes);
    // From the server, on every selector tick.
    virtual void tick();
    // When tick() has work: the idle limit, or 0 once closing or aborting. None when inactive.
    int nextDeadline() const;

    // Open -> Closing.
    void close();
    // Open or Closing -> Aborting.
    void abort();
    // Allows bytes more of the endpoint's datagrams. False when inactive, negative, or past INT_MAX.
    bool recv(int bytes);
    // Queues a datagram to the endpoint on the shared socket. Only while open.
    bool sendTo(const jx::core::Binary& data);
    // 0 (the default) disables the idle limit.
    void setIdleTimeout(int ms);

    bool isActive() const { return m_state != State::Inactive; }
    State state() const { return m_state; }
    int credit() const { return m_credit; }
    const jx::net::SocketAddress& endpoint() const { return m_endpoint; }

  private:
    jx::net::UdpSocketChannel* m_socketChannel;  // not owned
    jx::net::SocketAddress m_endpoint;
    jx::core::Timer m_idleTimer{0};
    State m_state = State::Open;
    int m_credit = 0;
};

}  // namespace tunnel
