#pragma once

#include <functional>

#include "jx/core/Timer.h"
#include "jx/net/ISocketEventHandler.h"
#include "jx/net/Socket.h"

namespace jx::net {

class SocketEventSelector;

// A listening TCP socket on the selector that hands every accepted connection to onAccepted.
// Owns the listening socket; the selector is borrowed and must outlive it. Selector thread only.
class TcpSocketAccepter : public ISocketEventHandler {
  public:
    // Binds with SO_REUSEADDR and listens (backlog 64); on any failure the accepter stays invalid
    // and never calls back.
    TcpSocketAccepter(SocketEventSelector* sel, const SocketAddress& local);
    ~TcpSocketAccepter() override;
    TcpSocketAccepter(const TcpSocketAccepter&) = delete;
    TcpSocketAccepter& operator=(const TcpSocketAccepter&) = delete;

    // Takes the connection by moving the socket out; a socket left behind is closed.
    std::function<void(Socket* accepted)> onAccepted;

    bool isValid() const { return m_socket.isValid(); }
    SocketAddress localAddress() const { return m_socket.localAddress(); }

    int getEvents() override;
    void onEvents(int events) override;
    // The end of a pause after the system ran out of descriptors.
    int nextDeadline() override;

  protected:
    SocketEventSelector* selector() const { return m_selector; }
    // False while the owner can take no more connections: the listener is then neither polled nor
    // accepted from, and new connections wait in the listen backlog (with whatever they send) until it
    // is true again on a later cycle.
    virtual bool acceptsMore() { return true; }

  private:
    SocketEventSelector* m_selector;  // not owned
    Socket m_socket;
    // Set while accepting is paused because the process ran out of descriptors.
    jx::core::Timer m_pause;
    bool m_paused = false;
};

}  // namespace jx::net
