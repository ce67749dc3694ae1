#pragma once

#include <cstdint>

#include "jx/core/Binary.h"
#include "jx/net/SocketAddress.h"

namespace jx::net {

// Owns one IPv4 socket descriptor and offers the few system calls the rest of the system needs.
// No operation throws: failures are return values (false, -1, or the "any" address), and every
// operation on a socket without descriptor fails harmlessly. One thread at a time; no locks.
//
// Sends never raise SIGPIPE: every send passes MSG_NOSIGNAL, and the first socket created sets the
// process's SIGPIPE disposition to "ignore" when it is still the default (an installed handler stays).
//
// A bound socket belongs to the process that bound it: in a child made by fork() its descriptor is
// released at once (it then refers to /dev/null), so only the parent holds the port.
class Socket {
  public:
    enum Type { TYPE_NONE = 0, TYPE_TCP = 1, TYPE_UDP = 2 };

    // TYPE_TCP and TYPE_UDP create a descriptor; any other value leaves the socket empty.
    explicit Socket(int type = TYPE_NONE);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Moving leaves the source empty and blocking.
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    void swap(Socket& other) noexcept;

    bool isValid() const { return m_handle != -1; }
    int handle() const { return m_handle; }
    void close();
    // Any thread: how many descriptors Sockets of this process have closed so far. An accepter out of
    // descriptors waits for this to move instead of trying again and again.
    static uint64_t releasedDescriptors();

    // Non-blocking mode: starts the connect and returns true when it is under way.
    // Blocking mode: waits at most 10 seconds for the connection.
    bool connect(const SocketAddress& remote);
    bool bind(const SocketAddress& local);
    bool listen();  // backlog 64
    // Only into an empty socket; out gets this socket's blocking flag.
    bool accept(Socket& out);
    // Values of how; anything else stops both.
    enum Shutdown { SHUTDOWN_SEND = 0, SHUTDOWN_RECEIVE = 1, SHUTDOWN_BOTH = 2 };
    bool shutdown(int how);

    bool setBlocking(bool blocking);
    bool isBlocking() const { return isValid() && m_blocking; }
    // True when invalid or when SO_ERROR holds an error.
    bool hasError() const;

    bool setLinger(bool on, int seconds);
    bool setReuseAddress(bool on);
    bool setRecvBufferSize(int bytes);
    bool setSendBufferSize(int bytes);
    bool setNoDelay(bool on);

    // The system call's result; -1 without calling it when [offset, offset + length) is not inside data.
    int send(const jx::core::Binary& data, int offset, int length);
    // The same for bytes held elsewhere; -1 without calling it for a null pointer or a negative length.
    int send(const uint8_t* data, int length);
    int recv(jx::core::Binary& data, int offset, int length);
    int sendTo(const jx::core::Binary& data, int offset, int length, const SocketAddress& to);
    // Stores the sender in from (when given) unless the call failed.
    int recvFrom(jx::core::Binary& data, int offset, int length, SocketAddress* from);

    SocketAddress localAddress() const;
    SocketAddress peerAddress() const;

    // Polls this descriptor alone with the selector's event mapping; true when something is ready.
    bool poll(bool read, bool write, bool except, int timeoutMs) const;

  private:
    int m_handle = -1;
    bool m_blocking = true;
    bool m_bound = false;  // registered to be released in a forked child
};

}  // namespace jx::net
