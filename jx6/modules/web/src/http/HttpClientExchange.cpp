/*
 * Sends a whole request and collects a whole response on top of the piecewise HttpClientSession.
 * Sending goes from the head through slices of the body to the last chunk of a chunked one;
 * receiving goes from the head through body pieces until an empty one comes. Each session callback
 * starts the next step, until _completeSend() or _completeRecv() hands over the result. One
 * operation runs at a time, each under its own deadline, and recvResponse() has to wait until
 * sendRequest() has called back.
 */
#include "jx/web/HttpClientExchange.h"

#include <algorithm>
#include <utility>

#include "jx/async/SocketReactor.h"
#include "jx/core/Assert.h"

namespace jx::web {

using jx::core::Binary;

namespace {

constexpr const char* kSource = "jx6/modules/web/src/http/HttpClientExchange";
// Largest piece of a request body handed to the session, and of a response body asked from it.
constexpr int kSlice = 65536;

}  // namespace

HttpClientExchange::HttpClientExchange(jx::async::StreamSocket* stream, int bufferLimit, int bodyLimit)
    : HttpClientSession(stream, bufferLimit), m_bodyLimit(bodyLimit > 0 ? bodyLimit : DEFAULT_BODY_LIMIT) {}

HttpClientExchange::~HttpClientExchange() {
    JX_ASSERT(this->idle(), kSource);
}

bool HttpClientExchange::idle() const {
    // These callbacks stay set between the session calls of one operation, when the session itself
    // may have none pending.
    return !m_sendCallback && !m_recvCallback && HttpClientSession::idle();
}

int HttpClientExchange::timeLeft() const {
    return m_noDeadline ? -1 : m_deadline.remaining();
}

void HttpClientExchange::_armDeadline(int timeoutMs) {
    m_noDeadline = timeoutMs < 0;
    if (!m_noDeadline)
        m_deadline.setInterval(timeoutMs);
}

void HttpClientExchange::sendRequest(const Http::Request& request, const std::function<void(bool)>& callback,
                                     int timeoutMs) {
    if (!callback)
        return;
    jx::async::SocketReactor* r = reactor();
    if (r == nullptr)
        return;
    // A copy, because prepareFixedBody() may add a Content-Length and the caller's request is
    // const.
    Http::Request prepared = request;
    if (m_sendCallback || m_recvCallback || _closed() ||
        !Http::prepareFixedBody(prepared.headers, prepared.body, m_bodyLimit)) {
        r->post([callback] { callback(false); });
        return;
    }
    m_request = std::move(prepared);
    m_sendCallback = callback;
    m_chunked = Http::isChunked(m_request.headers);
    m_bodyOffset = 0;
    _armDeadline(timeoutMs);
    _sendHead();
}

void HttpClientExchange::_sendHead() {
    sendHead(
        m_request,
        [this](bool ok) {
            if (!ok)
                _completeSend(false);
            else if (!m_request.body.isEmpty())
                _sendBodySlice();
            else if (m_chunked)
                _sendChunkEnd();
            else
                _completeSend(true);
        },
        timeLeft());
}

// A body of 150000 bytes goes out as 65536, 65536 and 18928. In a chunked request each slice
// becomes one chunk.
void HttpClientExchange::_sendBodySlice() {
    const int n = std::min(kSlice, m_request.body.length() - m_bodyOffset);
    sendBody(
        m_request.body.sub(m_bodyOffset, n),
        [this, n](bool ok) {
            if (!ok) {
                _completeSend(false);
                return;
            }
            // Moved on once the session reports the slice as sent, so the next slice starts where
            // this one ended.
            m_bodyOffset += n;
            if (m_bodyOffset < m_request.body.length())
                _sendBodySlice();
            else if (m_chunked)
                _sendChunkEnd();
            else
                _completeSend(true);
        },
        timeLeft());
}

void HttpClientExchange::_sendChunkEnd() {
    // Empty data makes the session write the last chunk.
    sendBody(
        Binary(), [this](bool ok) { _completeSend(ok); }, timeLeft());
}

void HttpClientExchange::_completeSend(bool ok) {
    m_request.body.clear();
    m_bodyOffset = 0;
    // Cleared before the call, because the callback may start recvResponse() at once, and that
    // refuses while m_sendCallback is set.
    std::function<void(bool)> callback = std::move(m_sendCallback);
    m_sendCallback = nullptr;
    callback(ok);
}

void HttpClientExchange::recvResponse(const std::function<void(Http::Response&)>& callback, int timeoutMs) {
    if (!callback)
        return;
    jx::async::SocketReactor* r = reactor();
    if (r == nullptr)
        return;
    if (m_sendCallback || m_recvCallback || _closed()) {
        r->post([callback] {
            Http::Response failed;
            callback(failed);
        });
        return;
    }
    m_response.reset();
    m_recvCallback = callback;
    _armDeadline(timeoutMs);
    recvHead([this](Http::Response::Head& head) { _onHead(head); }, timeLeft());
}

void HttpClientExchange::_onHead(Http::Response::Head& head) {
    if (head.status < 0) {
        _completeRecv(false);
        return;
    }
    // Assigns the head part alone; the body pieces are gathered in m_response.body.
    static_cast<Http::Response::Head&>(m_response) = head;
    m_response.body.clear();
    // Refused before any of the body is read: it could never be accepted whole.
    int length = 0;
    if (Http::readDecimal(Http::header(head.headers, "content-length"), length) && length > m_bodyLimit) {
        _completeRecv(false);
        return;
    }
    _recvNextBody();
}

void HttpClientExchange::_recvNextBody() {
    const int length = m_response.body.length();
    if (length >= m_bodyLimit) {
        _completeRecv(false);
        return;
    }
    // Asks for no more than the room left under the limit, which also bounds a body that declares
    // no length.
    recvBody(
        std::min(m_bodyLimit - length, kSlice), [this](Binary& piece) { _onBodyPiece(piece); }, timeLeft());
}

// An empty piece ends the body, but the body is whole only when the session has seen its end; a
// connection that ended, failed or timed out before that gives an empty piece too.
void HttpClientExchange::_onBodyPiece(Binary& piece) {
    if (piece.isEmpty()) {
        _completeRecv(state() == SessionState::Idle);
        return;
    }
    // Compared with the room left and not by adding the two lengths, a sum that could exceed int.
    if (piece.length() > m_bodyLimit - m_response.body.length()) {
        _completeRecv(false);
        return;
    }
    m_response.body.append(piece);
    _recvNextBody();
}

void HttpClientExchange::_completeRecv(bool ok) {
    Http::Response response = std::move(m_response);
    m_response.reset();
    // A failed response is handed over with status -1 and no body; pieces already received are
    // dropped.
    if (!ok)
        response.reset();
    // Taken out first, so the callback may start the next request on this exchange.
    std::function<void(Http::Response&)> callback = std::move(m_recvCallback);
    m_recvCallback = nullptr;
    callback(response);
}

}  // namespace jx::web
