#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "jx/core/Binary.h"
#include "jx/core/Queue.h"
#include "jx/core/Timer.h"
#include "jx/net/ISocketEventHandler.h"
#include "jx/net/Socket.h"

namespace jx::net {

class DeferredCall;
class SocketEventSelector;

// One TCP connection on the selector: buffered non-blocking writes, reads bounded by a receive credit,
// an idle limit, and graceful (shutdown) or abortive (disconnect) close.
// Owns its socket; the selector is borrowed and must outlive the channel. Selector thread only.
// Callbacks run inside the channel's delivery and must not destroy the channel (owners mark it and
// destroy it later). onClosed is called at most once; close() itself never calls back.
//
// Two lingers, both off by default, keep a graceful end from losing bytes on their way to the peer:
// - half-open time: the peer's end of its stream does not close the channel; onPeerEnded is called, and
//   for that long writes are still taken and sent, then the channel shuts down gracefully.
// - close linger: a graceful close ends our stream, calls onClosed, and then reads and drops what the
//   peer still sends, until it ends too or the linger runs out, before the descriptor goes. Closing with
//   unread bytes would send a reset, which destroys what the peer has not read yet.
// isValid() stays true while the descriptor lingers; owners collect the channel once it is false.
class TcpSocketChannel : public ISocketEventHandler {
  public:
    enum class State { STATE_INVALID = 0, STATE_OPEN = 1, STATE_CLOSING = 2, STATE_ABORTING = 3 };

    static constexpr int DEFAULT_IDLE_TIMEOUT_MS = 120000;
    static constexpr int DEFAULT_READ_SIZE = 8192;
    static constexpr int DEFAULT_KEEP_CAPACITY = 16384;

    // Takes the descriptor out of s (s is left empty) and registers with sel. A null or empty s leaves
    // the channel in STATE_INVALID.
    TcpSocketChannel(Socket* s, SocketEventSelector* sel);
    // Unregisters and closes without callbacks.
    ~TcpSocketChannel() override;
    TcpSocketChannel(const TcpSocketChannel&) = delete;
    TcpSocketChannel& operator=(const TcpSocketChannel&) = delete;

    std::function<void(jx::core::Binary& data)> onReceived;
    std::function<void(int bytes)> onSent;
    std::function<void()> onClosed;
    std::function<void()> onTimeout;  // followed by onClosed unless the callback closed the channel
    // With a half-open time: the peer has ended its stream; nothing more is read, writes still go out.
    std::function<void()> onPeerEnded;

    bool setSelector(SocketEventSelector* sel);
    SocketEventSelector* selector() const { return m_selector; }

    // Queues the bytes; they go out on later deliveries. Only while open, and false when the queue would
    // outgrow an int's length.
    bool write(const jx::core::Binary& data);
    bool write(const uint8_t* data, int length);
    // Like write(), but when nothing is queued the bytes go to the system at once and only what it does
    // not take is queued: no copy, no wait for the next poll. What went out is reported by onSent before
    // this returns (per-block channels: as a piece of this block). Only while open.
    bool writeDirect(const uint8_t* data, int length);
    // Allows bytes more to be read. Only while open.
    bool recv(int bytes);
    // Takes back up to bytes of what recv() allowed and was not read yet; returns how many.
    int unrecv(int bytes);
    // Graceful close: stop reading, send what is queued, then end the connection in order.
    void shutdown();
    // Abortive close: drop what is queued; the peer gets a reset on the next delivery.
    void disconnect();
    void clearSend();
    // Immediate close without callback.
    void close();
    // Hands the descriptor to an empty socket and leaves the selector.
    bool exportSocket(Socket* to);

    void setIdleTimeout(int ms);
    // The two lingers described above; 0 switches one off.
    void setHalfOpenTime(int ms);
    void setCloseLinger(int ms);
    // Capacities kept by the receive and send buffers after use; larger ones are given back.
    void setKeepCapacity(int recvKeep, int sendKeep);

    State state() const { return m_state; }
    bool isValid() const { return m_socket.isValid(); }
    // In one of the two lingers: one side's stream has ended and the descriptor stays only for the
    // last bytes in flight.
    bool isLingering() const { return m_socket.isValid() && (m_peerEnded || m_draining); }
    const Socket& socket() const { return m_socket; }
    int recvCredit() const { return m_recvLength; }
    // Bytes written but not yet handed to the system.
    int sendQueued() const;
    const SocketAddress& localAddress() const { return m_localAddress; }
    const SocketAddress& peerAddress() const { return m_peerAddress; }

    int getEvents() override;
    void onEvents(int events) override;
    // The idle limit, the linger that runs, or 0 while a close waits only for the next delivery.
    int nextDeadline() override;

  protected:
    // Sends at once what was queued since the last send (answers, window grants), without waiting for
    // the next poll; nothing while an earlier send is unfinished. Run once after a delivery's reads, so
    // that everything their callbacks queued goes out in one send.
    void sendQueuedNow();
    // The bytes of every read, in place: valid during the call only. By default they go to onReceived; a
    // subclass that parses the stream itself overrides this.
    virtual void onBytesReceived(const uint8_t* data, int length);
    // Largest single read (the receive credit bounds it too).
    void setReadSize(int bytes);
    // Makes every onSent report bytes of one written block only (see TcpChannel).
    void setReportPerBlock(bool on) { m_perBlock = on; }
    // Bytes written while nothing is in flight go out at the end of the selector's current cycle, in
    // one send with everything else written in that cycle, instead of on the next cycle's writable event
    // (two system calls and a wait fewer per message).
    void setFlushAtCycleEnd(bool on) { m_flushAtCycleEnd = on; }
    // After each of this channel's reads, the other channels written by its callbacks (see
    // setFlushAtCycleEnd) send at once, before this channel's own answers: a tunnel connection's data
    // messages reach their applications in one send per read, and the window grants those sends
    // produce leave with the read's other answers.
    void setFlushOthersAfterRead(bool on) { m_flushOthersAfterRead = on; }

  private:
    bool _readStep();
    bool _writeStep(bool closeOnError = true);
    void _armFlush();
    void _disarm();
    void _flushAtCycleEnd();
    void _flushOthers();
    void _reportSent(int bytes);
    void _postStep();
    void _closeAndNotify();
    void _peerEnded();
    void _endGracefully();
    void _drainStep();
    bool _canSend() const { return m_state == State::STATE_OPEN || m_state == State::STATE_CLOSING; }

    Socket m_socket;
    SocketEventSelector* m_selector = nullptr;  // not owned
    State m_state = State::STATE_INVALID;
    jx::core::Timer m_idleTimer{DEFAULT_IDLE_TIMEOUT_MS};
    bool m_inDelivery = false;
    SocketAddress m_localAddress;
    SocketAddress m_peerAddress;
    jx::core::Binary m_sendBuffer;
    jx::core::Binary m_pending;
    int m_sendPos = 0;
    // Lengths of the written blocks not yet fully sent, oldest first (only with per-block reports).
    jx::core::Queue<int> m_sendLengths;
    bool m_perBlock = false;
    std::vector<int> m_sentParts;  // scratch of _reportSent
    int m_recvLength = 0;
    jx::core::Binary m_recvBuffer;
    int m_readSize = DEFAULT_READ_SIZE;
    int m_recvKeep = DEFAULT_KEEP_CAPACITY;
    int m_sendKeep = DEFAULT_KEEP_CAPACITY;
    int m_halfOpenMs = 0;
    int m_closeLingerMs = 0;
    bool m_peerEnded = false;  // the peer ended its stream; we may still send
    bool m_draining = false;   // our stream ended and onClosed was called; the descriptor lingers
    jx::core::Timer m_lingerTimer;
    bool m_flushAtCycleEnd = false;
    bool m_flushOthersAfterRead = false;
    bool m_armed = false;                       // listed among this thread's channels with bytes to flush
    std::unique_ptr<DeferredCall> m_flushCall;  // made on the first flush; on m_selector
};

}  // namespace jx::net
