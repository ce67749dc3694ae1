#pragma once

#include <functional>

#include "jx/core/Binary.h"
#include "jx/core/StreamBuffer.h"
#include "jx/core/String.h"
#include "jx/core/Timer.h"
#include "jx/web/ChunkDecoder.h"
#include "jx/web/Http.h"

namespace jx::async {
class SocketReactor;
class StreamSocket;
}  // namespace jx::async

namespace jx::web {

// One HTTP/1.1 request (head, then a fixed or chunked body) and one response (head, then its body as
// the framing rules delimit it) at a time over a borrowed stream, a plain TCP connection or a TLS
// stream; the stream outlives the session. Owns its receive buffer. Reactor thread only.
//
// Every operation completes through its callback exactly once: posted to the reactor when it completes
// inside the call, directly when it completes from a stream callback. Failures are values: false for
// sends, a head with status -1, an empty buffer for the body. An empty body piece ends the body: whole
// when the session is Idle again, cut short otherwise (the stream ended before the announced end, a bad
// chunk, a time-out, a close), so a caller tells the two apart by state(). Interim 1xx heads are
// skipped and the head delivered is the final one; a 101 protocol switch, which this client never asks
// for, fails the head.
//
// The owner destroys the session only when idle(); the stream is closed through shutdown() or
// disconnect(), after which nothing starts again.
class HttpClientSession {
  public:
    enum class SessionState {
        Idle = 0,              // no message in progress (also: response complete)
        SendingFixed = 1,      // request head sent; body of Content-Length bytes being sent
        SendingChunked = 2,    // request head sent; body being sent in chunks
        AwaitingHead = 3,      // request complete; response head expected
        HeadParsed = 4,        // response head parsed, body framing not yet decided
        ReceivingFixed = 5,    // response body of known length being received
        ReceivingChunked = 6,  // chunked response body being received
        ReceivingToClose = 7,  // response body runs until the peer closes
    };

    static constexpr int DEFAULT_BUFFER_LIMIT = 65536;

    // bufferLimit bounds the receive buffer and a formatted request head; <= 0 means
    // DEFAULT_BUFFER_LIMIT.
    HttpClientSession(jx::async::StreamSocket* stream, int bufferLimit);
    virtual ~HttpClientSession();
    HttpClientSession(const HttpClientSession&) = delete;
    HttpClientSession& operator=(const HttpClientSession&) = delete;

    // Only in Idle. Moves to SendingFixed, SendingChunked or AwaitingHead as the head says.
    void sendHead(const Http::Request::Head& head, const std::function<void(bool)>& callback, int timeoutMs);
    // SendingFixed: non-empty data within the announced length. SendingChunked: one chunk; empty data
    // sends the last chunk.
    void sendBody(const jx::core::Binary& data, const std::function<void(bool)>& callback, int timeoutMs);
    // Only in AwaitingHead. The deadline covers the whole head.
    void recvHead(const std::function<void(Http::Response::Head&)>& callback, int timeoutMs);
    // At most maxSize bytes of the body. Once the body is complete (Idle) it gives an empty buffer.
    void recvBody(int maxSize, const std::function<void(jx::core::Binary&)>& callback, int timeoutMs);
    // Fail every pending operation, then close the stream gracefully or abortively; the callback runs
    // when the stream is closed.
    void shutdown(const std::function<void()>& callback);
    void disconnect(const std::function<void()>& callback);

    // No callback of the session is pending.
    virtual bool idle() const;
    jx::async::SocketReactor* reactor() const;
    // Only while idle(); false otherwise.
    bool setReactor(jx::async::SocketReactor* reactor);
    SessionState state() const { return m_state; }

  protected:
    bool _closed() const { return m_closed; }

  private:
    enum class Completion { Posted, Direct };

    bool _canPost() const;
    void _post(std::function<void()> task);
    void _writeHead(const jx::core::Binary& text, const Http::Request::Head& head, int timeoutMs);
    void _onHeadSent(bool ok, SessionState next, int bodyCount);
    void _writeBody(const jx::core::Binary& bytes, int timeoutMs, int fixedLength, bool lastChunk);
    void _onBodySent(bool ok, int fixedLength, bool lastChunk);
    void _completeSend(std::function<void(bool)>& slot, bool ok, Completion how);
    void _completeSendHead(bool ok, Completion how);
    void _completeSendBody(bool ok, Completion how);
    void _completeHead(bool ok, Completion how);
    void _completeBody(jx::core::Binary& data, Completion how);
    void _failBody(Completion how);
    void _advance(Completion how);
    void _applyFraming(Completion how);
    void _armRecv(Completion how);
    void _onRecv(jx::core::Binary& data);
    int _timeLeft() const;
    void _failPendingOnClose();

    jx::async::StreamSocket* m_stream;  // not owned
    int m_bufferLimit;
    jx::core::StreamBuffer m_buffer;
    bool m_recvOutstanding = false;
    bool m_sendOutstanding = false;
    bool m_closed = false;
    SessionState m_state = SessionState::Idle;
    int m_bodyCount = 0;
    ChunkDecoder m_decoder;
    int m_recvLimit = 0;
    jx::core::String m_method;
    Http::Response::Head m_head;
    jx::core::Timer m_deadline;
    bool m_noDeadline = true;
    std::function<void(Http::Response::Head&)> m_headCallback;
    std::function<void(jx::core::Binary&)> m_bodyCallback;
    std::function<void(bool)> m_sendHeadCallback;
    std::function<void(bool)> m_sendBodyCallback;
};

}  // namespace jx::web
