#pragma once

#include <functional>

#include "jx/core/Timer.h"
#include "jx/web/Http.h"
#include "jx/web/HttpClientSession.h"

namespace jx::web {

// A whole request sent and a whole response received over the session's borrowed stream, each under
// one deadline, with a limit on the response body. Owns the request being sent and the response being
// received. Reactor thread only.
//
// Every callback is called exactly once, never inside the call that started it: sendRequest's with
// true once the last byte was handed to the stream, recvResponse's with the response, or with the
// failed response (status -1, empty body) on a refused or failed head, a body cut short, a body that
// reaches the limit, a time-out or a close. The owner destroys the exchange only when idle().
class HttpClientExchange : public HttpClientSession {
  public:
    static constexpr int DEFAULT_BODY_LIMIT = 10485760;

    // bodyLimit <= 0 means DEFAULT_BODY_LIMIT. A response body must stay below it.
    HttpClientExchange(jx::async::StreamSocket* stream, int bufferLimit, int bodyLimit);
    ~HttpClientExchange() override;

    // Adds Content-Length to a whole, non-chunked body; refuses a request whose length headers do not
    // describe its body, or whose body is above the body limit. A chunked request's body goes out as
    // slices, each one chunk, then the last chunk.
    void sendRequest(const Http::Request& request, const std::function<void(bool)>& callback, int timeoutMs);
    void recvResponse(const std::function<void(Http::Response&)>& callback, int timeoutMs);

    bool idle() const override;
    // Milliseconds left on the deadline of the current send or receive; -1 without one.
    int timeLeft() const;

  private:
    void _armDeadline(int timeoutMs);
    void _sendHead();
    void _sendBodySlice();
    void _sendChunkEnd();
    void _completeSend(bool ok);
    void _onHead(Http::Response::Head& head);
    void _recvNextBody();
    void _onBodyPiece(jx::core::Binary& piece);
    void _completeRecv(bool ok);

    int m_bodyLimit;
    jx::core::Timer m_deadline;
    bool m_noDeadline = true;
    bool m_chunked = false;
    int m_bodyOffset = 0;  // request body bytes already handed to the session
    Http::Request m_request;
    std::function<void(bool)> m_sendCallback;
    Http::Response m_response;
    std::function<void(Http::Response&)> m_recvCallback;
};

}  // namespace jx::web
