#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "jx/async/StreamSocket.h"
#include "jx/core/Binary.h"
#include "jx/core/String.h"
#include "jx/core/Timer.h"

namespace jx::tls {

class TlsContext;

// A TLS stream over another stream (in practice a connected jx::async::TcpSocket), with the same
// StreamSocket interface. Owns its mbedTLS session and ciphertext buffers; the inner stream and the
// context are borrowed and outlive it. Reactor thread of the inner stream only.
//
// handshake() comes first; receive and send start only once it has succeeded. Ciphertext moves
// through one inner receive and one inner send at a time, bounded by the nearest deadline of the
// filter's pending operations. A failed or timed-out inner operation fails every pending operation.
// Completions are posted when they happen inside a call and direct otherwise. Callbacks must not
// destroy the filter; it may be destroyed only when idle(), which also waits for the inner operations
// whose callbacks refer to it. A closed filter does not start anything again.
class TlsFilter : public jx::async::StreamSocket {
  public:
    // Roles: a client checks the server's certificate, a server presents the context's own one.
    static constexpr int kClient = 0;
    static constexpr int kServer = 1;

    // role: kClient, or any other value for a server.
    TlsFilter(jx::async::StreamSocket* inner, TlsContext* context, int role);
    ~TlsFilter() override;
    TlsFilter(const TlsFilter&) = delete;
    TlsFilter& operator=(const TlsFilter&) = delete;

    // The name a client announces and requires in the server certificate. A client that verifies
    // fails its handshake without one.
    void setServerName(const jx::core::String& name);
    const jx::core::String& serverName() const { return m_serverName; }

    // callback(true) once the handshake is done and its last flight has been handed to the inner
    // stream; false on failure, on time-out (negative timeoutMs: 10 000 ms; 0 is refused) and on close.
    // After a failure the handshake may be started again.
    void handshake(const std::function<void(bool)>& callback, int timeoutMs);

    // At most 16 384 bytes per completion; an empty buffer also for the peer's close-notify.
    void recv(int maxSize, const std::function<void(jx::core::Binary&)>& callback, int timeoutMs) override;
    // true once every record has been handed to the inner stream.
    void send(const jx::core::Binary& data, const std::function<void(bool)>& callback,
              int timeoutMs) override;
    // Fails what is pending, queues a close-notify when the session is established and no send was cut
    // short, then shuts the inner stream.
    void shutdown(const std::function<void()>& callback) override;
    // Fails what is pending and disconnects the inner stream, without a close-notify.
    void disconnect(const std::function<void()>& callback) override;
    jx::async::SocketReactor* reactor() const override;
    bool idle() const override;
    // Forwards to the inner stream when both are idle; false otherwise.
    bool setReactor(jx::async::SocketReactor* reactor) override;

  private:
    struct Session;

    bool _setUp();
    void _resetSession();
    void _pump();
    void _stepHandshake();
    void _stepSend();
    void _stepRecv();
    void _flushOut();
    void _startInnerRecv();
    int _innerTimeout() const;
    void _onInnerSent(bool ok);
    void _onInnerReceived(jx::core::Binary& data);
    void _failAll();
    void _close();
    void _completeHandshake(bool ok);
    void _completeRecv(jx::core::Binary& data);
    void _completeSend(bool ok);
    void _deliver(std::function<void()> task);

    static int _bioSend(void* filter, const unsigned char* data, size_t length);
    static int _bioRecv(void* filter, unsigned char* data, size_t length);

    jx::async::StreamSocket* m_inner;  // not owned
    TlsContext* m_context;             // not owned
    int m_role;
    jx::core::String m_serverName;
    std::unique_ptr<Session> m_session;  // recreated after a failed handshake
    jx::core::Binary m_incoming;         // ciphertext read from the inner stream, not yet taken
    jx::core::Binary m_outgoing;         // ciphertext produced since the last inner send

    bool m_setUp = false;
    bool m_handshakeDone = false;
    bool m_wantRead = false;  // the session needs ciphertext that has not arrived
    bool m_innerRecvOutstanding = false;
    bool m_innerSendOutstanding = false;
    bool m_closed = false;
    int m_callDepth = 0;  // public calls under way: completions inside them are posted

    std::function<void(bool)> m_handshakeCallback;
    jx::core::Timer m_handshakeDeadline;

    int m_recvLimit = 0;
    jx::core::Timer m_recvDeadline;
    bool m_recvNoDeadline = true;
    std::function<void(jx::core::Binary&)> m_recvCallback;

    jx::core::Binary m_sending;  // plaintext of the current send
    int m_sendOffset = 0;        // bytes of m_sending already written as records
    jx::core::Timer m_sendDeadline;
    bool m_sendNoDeadline = true;
    std::function<void(bool)> m_sendCallback;
};

}  // namespace jx::tls
