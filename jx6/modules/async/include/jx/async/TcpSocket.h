#pragma once

#include <functional>

#include "jx/async/StreamSocket.h"
#include "jx/core/Array.h"
#include "jx/core/Binary.h"
#include "jx/core/Timer.h"
#include "jx/net/Socket.h"
#include "jx/net/SocketAddress.h"

namespace jx::async {

// A non-blocking IPv4 TCP connection (or listener) driven by a SocketReactor: connect, accept, receive
// and send with time-outs, a graceful shutdown and an abortive disconnect. Owns its descriptor; the
// reactor is borrowed and must outlive the socket. Reactor thread only.
//
// At most one operation of each kind is pending; a receive and a send may overlap. An operation that
// cannot start has its callback posted with a failure value (false, an empty buffer, a socket without
// descriptor), or dropped when there is no reactor. Callbacks must not destroy the socket; it may be
// destroyed only when idle() and not closing.
class TcpSocket : public StreamSocket {
  public:
    enum class CloseMode { None = 0, Shutdown = 1, Disconnect = 2 };

    // Creates a non-blocking TCP descriptor; on failure the socket holds none and every operation fails.
    explicit TcpSocket(SocketReactor* reactor);
    // Takes over adopt's descriptor (adopt is left empty); a null adopt gives a socket without one.
    TcpSocket(SocketReactor* reactor, jx::net::Socket* adopt);
    // Closes a descriptor still held abortively (the peer sees a reset).
    ~TcpSocket() override;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    bool bind(const jx::net::SocketAddress& address);
    bool listen();
    jx::net::SocketAddress localAddress() const;
    jx::net::SocketAddress peerAddress() const;
    // Holds a descriptor.
    bool isValid() const { return m_socket.isValid(); }
    // Both sockets idle and not closing: exchanges reactor, descriptor and close state.
    void swap(TcpSocket& socket);

    // callback(true) once connected; false when the connect fails, is refused or times out (negative
    // timeoutMs: 10 000 ms).
    void connect(const jx::net::SocketAddress& address, const std::function<void(bool)>& callback,
                 int timeoutMs);
    // Waits for a connection on a listening socket (negative timeoutMs: no limit). The callback gets a
    // temporary socket on this reactor and takes it over with swap(); what it leaves there is closed.
    // On failure the socket it gets has neither reactor nor descriptor.
    void accept(const std::function<void(TcpSocket&)>& callback, int timeoutMs);

    void recv(int maxSize, const std::function<void(jx::core::Binary&)>& callback, int timeoutMs) override;
    // The deadline covers the whole send, not each write.
    void send(const jx::core::Binary& data, const std::function<void(bool)>& callback,
              int timeoutMs) override;
    // Cancels a pending receive, accept or connect, lets a pending send finish, then shuts the
    // descriptor for sending and closes it. Every caller's callback runs after that one close.
    void shutdown(const std::function<void()>& callback) override;
    // Cancels everything pending, then closes with a reset. Upgrades a shutdown under way.
    void disconnect(const std::function<void()>& callback) override;
    SocketReactor* reactor() const override { return m_reactor; }
    bool idle() const override;
    bool setReactor(SocketReactor* reactor) override;

  private:
    void _onConnectReady(bool ready);
    void _onAcceptReady(bool ready);
    void _onRecvReady(bool ready);
    void _onSendReady(bool ready);
    void _completeRecv(jx::core::Binary& data);
    void _doSendNow();
    void _completeSend(bool ok);
    int _sendTimeLeft() const;
    void _postFailure(std::function<void()> task);
    bool _closeStarting(const std::function<void()>& callback);
    void _tryCompleteClose();
    void _finalClose();
    void _closeDescriptor(CloseMode mode);

    SocketReactor* m_reactor;  // not owned; may be null
    jx::net::Socket m_socket;
    CloseMode m_closing = CloseMode::None;
    jx::core::Array<std::function<void()>> m_closeWaiters;  // callers of shutdown/disconnect, in order
    std::function<void(bool)> m_connectCallback;
    std::function<void(TcpSocket&)> m_acceptCallback;
    int m_recvLimit = 0;
    std::function<void(jx::core::Binary&)> m_recvCallback;
    jx::core::Binary m_sending;
    int m_sendOffset = 0;
    jx::core::Timer m_sendDeadline;
    bool m_sendNoDeadline = true;
    std::function<void(bool)> m_sendCallback;
};

}  // namespace jx::async
