#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "jx/core/Binary.h"
#include "jx/core/Queue.h"
#include "jx/core/Timer.h"
#include "jx/net/ISocketEventHandler.h"
#include "jx/net/Socket.h"

namespace jx::net {

class SocketEventSelector;

// One UDP socket on the selector: a queue of outgoing datagrams and datagram reads bounded by a
// receive credit. Datagram boundaries are kept in both directions.
// Owns its socket; the selector is borrowed and must outlive the channel. Selector thread only.
// Callbacks must not destroy the channel that calls them.
class UdpSocketChannel : public ISocketEventHandler {
  public:
    enum class State { STATE_INVALID = 0, STATE_OPEN = 1, STATE_CLOSING = 2, STATE_ABORTING = 3 };

    static constexpr int MAX_DATAGRAM = 65536;
    // What may wait to be sent: whatever the callers queue, memory and counts stay bounded.
    static constexpr int MAX_QUEUED_DATAGRAMS = 16384;
    static constexpr int64_t MAX_QUEUED_BYTES = int64_t{64} << 20;

    // Takes the descriptor out of s and registers with sel.
    UdpSocketChannel(Socket* s, SocketEventSelector* sel);
    // Unregisters and closes without callbacks.
    ~UdpSocketChannel() override;
    UdpSocketChannel(const UdpSocketChannel&) = delete;
    UdpSocketChannel& operator=(const UdpSocketChannel&) = delete;

    std::function<void(jx::core::Binary& data, const SocketAddress& from)> onReceived;
    std::function<void(int bytes, const SocketAddress& to)> onSent;
    std::function<void()> onClosed;
    std::function<void()> onTimeout;

    // Queues a copy of the datagram. Only while open; false (the datagram is dropped, as UDP may drop
    // it anywhere) when the queue is full.
    bool sendTo(const jx::core::Binary& data, const SocketAddress& to);
    // Allows bytes more to be read; a datagram is read whole while any credit is left.
    bool recv(int bytes);
    void shutdown();
    void disconnect();
    void close();
    bool exportSocket(Socket* to);
    // 0 (the default) disables the idle limit.
    void setIdleTimeout(int ms);

    State state() const { return m_state; }
    bool isValid() const { return m_socket.isValid(); }
    const Socket& socket() const { return m_socket; }
    int recvCredit() const { return m_recvLength; }
    int sendQueued() const { return m_queue.count(); }
    int64_t sendQueuedBytes() const { return m_queuedBytes; }
    const SocketAddress& localAddress() const { return m_localAddress; }

    int getEvents() override;
    void onEvents(int events) override;
    // The idle limit, or 0 while a close waits only for the next delivery.
    int nextDeadline() override;

  private:
    bool _readStep();
    bool _writeStep();
    void _postStep();
    void _closeAndNotify();

    Socket m_socket;
    SocketEventSelector* m_selector = nullptr;  // not owned
    State m_state = State::STATE_INVALID;
    jx::core::Timer m_idleTimer{0};
    bool m_inDelivery = false;
    SocketAddress m_localAddress;
    jx::core::Queue<std::pair<SocketAddress, jx::core::Binary>> m_queue;
    int64_t m_queuedBytes = 0;
    int m_recvLength = 0;
    jx::core::Binary m_recvBuffer;  // one datagram's room, reused
    jx::core::Binary m_datagram;    // the datagram being delivered
};

}  // namespace jx::net
