#pragma once

#include <functional>

#include "jx/core/Timer.h"
#include "jx/net/ISocketEventHandler.h"
#include "jx/net/Socket.h"

namespace jx::net {

class SocketEventSelector;

// A listening TCP socket on the selector that hands every accepted connection to onAccepted.
// Owns the listening socket; the selector is borrowed and must outlive it. Selector thread only.
//
// Out of descriptors (or kernel memory for one), the connection waiting in the backlog keeps the listener
// readable, and trying again at once would spin. The listener then leaves the poll until a Socket of this
// process releases a descriptor (a channel that closes), and is polled again on the next cycle; once a
// second it also tries again, for descriptors freed by other code of the process.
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
    static constexpr int kRetryMs = 1000;

    // While waiting for a release: the next try regardless.
    int nextDeadline() override;

  protected:
    SocketEventSelector* selector() const { return m_selector; }
    // False while the owner can take no more connections: the listener is then neither polled nor
    // accepted from, and new connections wait in the listen backlog (with whatever they send) until it
    // is true again on a later cycle.
    virtual bool acceptsMore() { return true; }

  private:
    enum class State { Accepting, WaitingForRelease };

    SocketEventSelector* m_selector;  // not owned
    Socket m_socket;
    State m_state = State::Accepting;
    uint64_t m_releasesSeen = 0;        // Socket::releasedDescriptors() before the accept that failed
    jx::core::Timer m_retry{kRetryMs};  // restarted when the waiting starts
};

}  // namespace jx::net
