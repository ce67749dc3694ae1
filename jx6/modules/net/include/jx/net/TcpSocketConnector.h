#pragma once

#include <functional>

#include "jx/core/Timer.h"
#include "jx/net/ISocketEventHandler.h"
#include "jx/net/Socket.h"

namespace jx::net {

class SocketEventSelector;

// One outgoing non-blocking TCP connect with a time limit (checked on selector ticks).
// The selector is borrowed and must outlive the connector. Selector thread only.
class TcpSocketConnector : public ISocketEventHandler {
  public:
    // Called once per connect: with the connected socket (take it by moving it out; a socket left
    // behind is closed) or with null on failure, refusal, time-out or cancel.
    using Callback = std::function<void(Socket* connected)>;

    explicit TcpSocketConnector(SocketEventSelector* sel);
    ~TcpSocketConnector() override;
    TcpSocketConnector(const TcpSocketConnector&) = delete;
    TcpSocketConnector& operator=(const TcpSocketConnector&) = delete;

    // While a connect is in progress the new callback gets null at once and the first one goes on.
    void connect(const SocketAddress& remote, const SocketAddress& local, Callback callback, int timeoutMs);
    void connect(const SocketAddress& remote, Callback callback, int timeoutMs);
    // The next delivery reports failure.
    void cancel();
    bool isConnecting() const { return m_socket.isValid(); }

    int getEvents() override;
    void onEvents(int events) override;
    // The connect's time limit while one is under way.
    int nextDeadline() override;

  private:
    void _finish(bool connected);

    Socket m_socket;
    jx::core::Timer m_limit;
    SocketEventSelector* m_selector;  // not owned
    bool m_aborted = false;
    Callback m_callback;
};

}  // namespace jx::net
