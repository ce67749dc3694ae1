/*
 * Runs the client side of HTTP on a stream, one request and its response after another. m_state
 * goes from Idle through a sending state, if there is a body, to AwaitingHead, HeadParsed, a
 * receiving state if a body follows, and back to Idle; a call that does not suit the state is
 * refused. Received bytes gather in m_buffer, from which _advance() serves the waiting callback or
 * else asks the stream for more. Completions that arise inside a public call are Posted, those
 * that come from the stream are Direct. After shutdown() or disconnect() new operations are
 * refused.
 */
#include "jx/web/HttpClientSession.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "jx/async/SocketReactor.h"
#include "jx/async/StreamSocket.h"
#include "jx/core/Assert.h"
#include "jx/web/HttpCodec.h"

namespace jx::web {

using jx::core::Binary;
using jx::core::StreamBuffer;
using State = HttpClientSession::SessionState;

namespace {

constexpr const char* kSource = "jx6/modules/web/src/http/HttpClientSession";
// The receive buffer's storage starts small and is given back down to this size once drained.
constexpr int kInitialBuffer = 10240;
// Largest single stream receive.
constexpr int kMaxRecv = 65536;
// Room for a chunk's size line and CRLFs around its data.
constexpr int kChunkFraming = 16;
constexpr int kSwitchingProtocols = 101;

bool isHeadMethod(const jx::core::String& method) {
    return method.toUpper() == "HEAD";
}

// 100 Continue, 102 Processing, 103 Early Hints and the like precede the real answer on the same
// connection; taking one as the answer would leave the real one to be read as the next request's.
bool isInterim(const Http::Response::Head& head) {
    // 101 is left out because HTTP ends there on this connection; _applyFraming() turns it into a
    // failure.
    return head.status >= 100 && head.status <= 199 && head.status != kSwitchingProtocols;
}

// What the connection carries after a request head that was sent whole.
State stateAfterHead(const Http::Request::Head& head, int& bodyCount) {
    bodyCount = 0;
    // No body follows a HEAD request here, even if its headers announce one.
    if (isHeadMethod(head.method))
        return State::AwaitingHead;
    if (Http::isChunked(head.headers))
        return State::SendingChunked;
    int length = 0;
    // A missing, malformed or zero length means no body, so the response is awaited next.
    if (Http::readDecimal(Http::header(head.headers, "content-length"), length) && length > 0) {
        bodyCount = length;
        return State::SendingFixed;
    }
    return State::AwaitingHead;
}

bool isReceivingBody(State state) {
    return state == State::ReceivingFixed || state == State::ReceivingChunked ||
           state == State::ReceivingToClose;
}

}  // namespace

// A limit of 0 or less selects the default. The limit bounds the buffered input and also the text
// of a request head.
HttpClientSession::HttpClientSession(jx::async::StreamSocket* stream, int bufferLimit)
    : m_stream(stream),
      m_bufferLimit(bufferLimit > 0 ? bufferLimit : DEFAULT_BUFFER_LIMIT),
      m_buffer(m_bufferLimit, std::min(m_bufferLimit, kInitialBuffer)) {}

HttpClientSession::~HttpClientSession() {
    JX_ASSERT(this->idle(), kSource);
}

bool HttpClientSession::idle() const {
    // A set callback is the mark of a pending operation, which is why each completion clears its
    // own.
    return !m_headCallback && !m_bodyCallback && !m_sendHeadCallback && !m_sendBodyCallback;
}

jx::async::SocketReactor* HttpClientSession::reactor() const {
    return m_stream != nullptr ? m_stream->reactor() : nullptr;
}

bool HttpClientSession::setReactor(jx::async::SocketReactor* reactor) {
    // A pending operation still expects its completion on the present reactor, so a switch has to
    // wait for it.
    if (!idle() || m_stream == nullptr)
        return false;
    return m_stream->setReactor(reactor);
}

bool HttpClientSession::_canPost() const {
    return reactor() != nullptr;
}

// Without a reactor nothing can be delivered; the callback is dropped, as the stream does.
void HttpClientSession::_post(std::function<void()> task) {
    if (_canPost())
        reactor()->post(std::move(task));
}

int HttpClientSession::_timeLeft() const {
    // Time left of the current receive call, which may need several stream receives; -1 means no
    // deadline.
    return m_noDeadline ? -1 : m_deadline.remaining();
}

void HttpClientSession::sendHead(const Http::Request::Head& head, const std::function<void(bool)>& callback,
                                 int timeoutMs) {
    if (!callback)
        return;
    Binary text;
    // Text that stays empty stands for a refusal: wrong state, a pending operation, no reactor,
    // framing headers that do not agree, or a head that cannot be written within the buffer limit.
    // Nothing has reached the stream in that case.
    if (m_state == State::Idle && !m_sendHeadCallback && !m_sendBodyCallback && !m_bodyCallback &&
        !m_closed && _canPost() && Http::checkRequestHead(head)) {
        // A buffer of its own, since m_buffer holds received bytes.
        StreamBuffer formatted(m_bufferLimit, 0);
        if (HttpCodec(&formatted).writeRequestHead(head))
            text = Binary(formatted.data(), formatted.available());
    }
    if (text.isEmpty()) {
        _post([callback] { callback(false); });
        return;
    }
    m_sendHeadCallback = callback;
    _writeHead(text, head, timeoutMs);
}

void HttpClientSession::_writeHead(const Binary& text, const Http::Request::Head& head, int timeoutMs) {
    // Kept for _applyFraming(), because the framing of a response depends on the method it
    // answers.
    m_method = head.method;
    int bodyCount = 0;
    const State next = stateAfterHead(head, bodyCount);
    // Tells _failPendingOnClose() to leave this send to the stream's completion.
    m_sendOutstanding = true;
    m_stream->send(
        text, [this, next, bodyCount](bool ok) { _onHeadSent(ok, next, bodyCount); }, timeoutMs);
}

// A head that did not go out leaves the state alone; the owner closes the session.
void HttpClientSession::_onHeadSent(bool ok, State next, int bodyCount) {
    m_sendOutstanding = false;
    if (ok) {
        // Changed before the completion below, whose callback may call sendBody() or recvHead() at
        // once.
        m_state = next;
        m_bodyCount = bodyCount;
    }
    _completeSendHead(ok, Completion::Direct);
}

void HttpClientSession::sendBody(const Binary& data, const std::function<void(bool)>& callback,
                                 int timeoutMs) {
    if (!callback)
        return;
    // The outer lambda borrows callback and is used within this call; the posted task takes its
    // own copy.
    const auto refuse = [this, &callback] { _post([callback] { callback(false); }); };
    if (m_sendHeadCallback || m_sendBodyCallback || m_bodyCallback || m_closed || !_canPost()) {
        refuse();
        return;
    }
    if (m_state == State::SendingFixed) {
        // The pieces may not exceed the Content-Length: after 4 of 10 bytes a piece of 7 is
        // refused. Empty data is refused too, since the count ends a fixed body and not a marker.
        if (data.isEmpty() || data.length() > m_bodyCount) {
            refuse();
            return;
        }
        m_sendBodyCallback = callback;
        _writeBody(data, timeoutMs, data.length(), false);
        return;
    }
    if (m_state == State::SendingChunked) {
        // The size line takes at most 8 hex digits and a CRLF, and the data is followed by another
        // CRLF: 12 bytes, which fit in kChunkFraming. The test comes first because the sum could
        // overflow int.
        const int limit = data.length() > INT_MAX - kChunkFraming ? INT_MAX : data.length() + kChunkFraming;
        StreamBuffer chunk(limit, 0);
        if (!HttpCodec(&chunk).writeChunk(data)) {
            refuse();
            return;
        }
        m_sendBodyCallback = callback;
        // The fixed length is 0, as chunks are not counted against m_bodyCount; empty data is the
        // last chunk and ends the body.
        _writeBody(Binary(chunk.data(), chunk.available()), timeoutMs, 0, data.isEmpty());
        return;
    }
    refuse();
}

void HttpClientSession::_writeBody(const Binary& bytes, int timeoutMs, int fixedLength, bool lastChunk) {
    m_sendOutstanding = true;
    m_stream->send(
        bytes, [this, fixedLength, lastChunk](bool ok) { _onBodySent(ok, fixedLength, lastChunk); },
        timeoutMs);
}

void HttpClientSession::_onBodySent(bool ok, int fixedLength, bool lastChunk) {
    m_sendOutstanding = false;
    // A failed send changes neither count nor state, so recvHead() stays refused after it.
    if (ok && m_state == State::SendingFixed) {
        m_bodyCount -= fixedLength;
        if (m_bodyCount <= 0)
            m_state = State::AwaitingHead;
    } else if (ok && m_state == State::SendingChunked && lastChunk) {
        m_state = State::AwaitingHead;
    }
    _completeSendBody(ok, Completion::Direct);
}

void HttpClientSession::recvHead(const std::function<void(Http::Response::Head&)>& callback, int timeoutMs) {
    if (!callback)
        return;
    if (m_state != State::AwaitingHead || m_headCallback || m_bodyCallback || m_closed || !_canPost()) {
        _post([callback] {
            Http::Response::Head failed;
            callback(failed);
        });
        return;
    }
    m_head.reset();
    m_headCallback = callback;
    m_noDeadline = timeoutMs < 0;
    if (!m_noDeadline)
        m_deadline.setInterval(timeoutMs);
    // The head may already be buffered and the answer ready at once; Posted keeps the callback
    // from running inside this call.
    _advance(Completion::Posted);
}

void HttpClientSession::recvBody(int maxSize, const std::function<void(Binary&)>& callback, int timeoutMs) {
    if (!callback)
        return;
    if (m_headCallback || m_bodyCallback || m_closed || !_canPost() || maxSize <= 0 ||
        !isReceivingBody(m_state)) {
        // Also the answer once the body is complete (Idle).
        _post([callback] {
            Binary none;
            callback(none);
        });
        return;
    }
    m_recvLimit = maxSize;
    // The deadline covers this one piece; the next recvBody() brings its own.
    m_noDeadline = timeoutMs < 0;
    if (!m_noDeadline)
        m_deadline.setInterval(timeoutMs);
    m_bodyCallback = callback;
    _advance(Completion::Posted);
}

// Serves the waiting callback from the buffer, or arms a stream receive for more bytes.
void HttpClientSession::_advance(Completion how) {
    // The bytes already asked for come in through _onRecv(), which carries on from there. A second
    // receive must not be armed meanwhile.
    if (m_recvOutstanding)
        return;
    switch (m_state) {
        case State::AwaitingHead: {
            if (!m_headCallback)
                return;
            HttpCodec codec(&m_buffer);
            Http::Response::Head head;
            // parseResponseHead() consumes each head it returns, so the loop steps over interim
            // heads in the buffer and waits for more bytes while the final one is incomplete.
            do {
                if (!codec.parseResponseHead(head)) {
                    _armRecv(how);
                    return;
                }
            } while (isInterim(head));
            m_head = head;
            m_state = State::HeadParsed;
            _applyFraming(how);
            return;
        }
        case State::HeadParsed:
            if (m_headCallback)
                _applyFraming(how);
            return;
        case State::ReceivingFixed:
        case State::ReceivingToClose: {
            if (!m_bodyCallback)
                return;
            // With 100 bytes of a fixed body left, 130 buffered and a limit of 64, two calls hand
            // out 64 and 36; the 30 bytes behind the body stay in the buffer.
            int n = std::min(m_recvLimit, m_buffer.available());
            if (m_state == State::ReceivingFixed)
                n = std::min(n, m_bodyCount);
            if (n <= 0) {
                _armRecv(how);
                return;
            }
            Binary piece(m_buffer.data(), n);
            m_buffer.skip(n);
            if (m_state == State::ReceivingFixed) {
                m_bodyCount -= n;
                // The last piece already makes the session Idle, and the next recvBody() then gets
                // the empty piece that ends the body.
                if (m_bodyCount == 0)
                    m_state = State::Idle;
            }
            _completeBody(piece, how);
            return;
        }
        case State::ReceivingChunked: {
            if (!m_bodyCallback)
                return;
            Binary piece;
            // Partial delivery is on, since a chunk larger than the buffer limit could otherwise
            // not be handed out.
            const ChunkDecoder::Result result = m_decoder.decode(m_buffer, piece, m_recvLimit, true);
            // Tested first, so bytes decoded before the fault in the same call are dropped. The
            // state stays ReceivingChunked, by which HttpClientExchange tells a broken body from
            // an ended one.
            if (result.failed) {
                m_buffer.clear();
                m_decoder.reset();
                _failBody(how);
            } else if (result.produced) {
                // The piece may be empty here, when the end was all that was left to read.
                if (result.ended)
                    m_state = State::Idle;
                _completeBody(piece, how);
            } else {
                _armRecv(how);
            }
            return;
        }
        default:
            return;
    }
}

void HttpClientSession::_applyFraming(Completion how) {
    // A status line that does not parse, or a switch to another protocol this client never asks for:
    // nothing after it can be read as HTTP.
    const Http::Framing framing = m_head.status < 0 || m_head.status == kSwitchingProtocols
                                      ? Http::Framing{Http::BodyKind::Error, 0}
                                      : Http::responseFraming(m_method, m_head);
    // Each case sets the state before _completeHead(), because a direct callback may start the
    // next operation at once: recvBody(), or sendHead() when there is no body.
    switch (framing.kind) {
        case Http::BodyKind::None:
            m_state = State::Idle;
            break;
        case Http::BodyKind::Fixed:
            m_state = State::ReceivingFixed;
            m_bodyCount = framing.length;
            break;
        case Http::BodyKind::Chunked:
            m_state = State::ReceivingChunked;
            // Drops any position left from an earlier body.
            m_decoder.reset();
            break;
        case Http::BodyKind::UntilClose:
            m_state = State::ReceivingToClose;
            break;
        case Http::BodyKind::Error:
            // What is buffered can no longer be divided into messages, so it is dropped together
            // with the head.
            m_buffer.clear();
            m_decoder.reset();
            m_state = State::AwaitingHead;
            _completeHead(false, how);
            return;
    }
    _completeHead(true, how);
}

void HttpClientSession::_armRecv(Completion how) {
    const int room = m_bufferLimit - m_buffer.available();
    int wanted = std::min(room, kMaxRecv);
    // A fixed body is read no further than its end or the size asked for. Other states read up to
    // kMaxRecv bytes, as far as the buffer has room.
    if (m_state == State::ReceivingFixed)
        wanted = std::min({wanted, m_recvLimit, m_bodyCount});
    if (wanted <= 0) {
        // A head that does not end within the buffer, or a body piece that cannot be taken from it.
        m_buffer.clear();
        if (m_state == State::AwaitingHead)
            _completeHead(false, how);
        else
            _failBody(how);
        return;
    }
    m_recvOutstanding = true;
    m_stream->recv(
        wanted, [this](Binary& data) { _onRecv(data); }, _timeLeft());
}

void HttpClientSession::_onRecv(Binary& data) {
    // Cleared first, because _advance() returns at once while it is set.
    m_recvOutstanding = false;
    const bool awaitingHead = m_state == State::AwaitingHead;
    if (!data.isEmpty() && m_buffer.write(data)) {
        _advance(Completion::Direct);
        return;
    }
    if (awaitingHead) {
        m_buffer.clear();
        _completeHead(false, Completion::Direct);
        return;
    }
    // The stream ended, failed, timed out or was closed by us. Only a body that runs until the close
    // ends properly here; a fixed or chunked body cut short is a failure, not a shorter answer.
    const bool deadlinePassed = !m_noDeadline && m_deadline.expired();
    // A timeout or our own close also ends in empty data, which would otherwise pass for the
    // proper end of a body that runs until the close.
    if (!data.isEmpty() || m_state != State::ReceivingToClose || m_closed || deadlinePassed) {
        m_buffer.clear();
        m_decoder.reset();
        _failBody(Completion::Direct);
        return;
    }
    Binary rest(m_buffer.data(), m_buffer.available());
    m_buffer.clear();
    // Idle marks the body as whole, even when the rest handed over is empty.
    m_state = State::Idle;
    _completeBody(rest, Completion::Direct);
}

void HttpClientSession::shutdown(const std::function<void()>& callback) {
    // Comes before the stream call, so that m_closed is already set when the stream's completion
    // reaches _onRecv().
    _failPendingOnClose();
    if (m_stream != nullptr)
        m_stream->shutdown(callback);
}

void HttpClientSession::disconnect(const std::function<void()>& callback) {
    _failPendingOnClose();
    if (m_stream != nullptr)
        m_stream->disconnect(callback);
}

// Operations waiting on the stream are failed by the stream's own completion, not here.
void HttpClientSession::_failPendingOnClose() {
    m_closed = true;
    // Completions here are Posted, so that no callback runs inside shutdown() or disconnect().
    if (!m_recvOutstanding) {
        if (m_headCallback)
            _completeHead(false, Completion::Posted);
        if (m_bodyCallback)
            _failBody(Completion::Posted);
    }
    if (!m_sendOutstanding) {
        if (m_sendHeadCallback)
            _completeSendHead(false, Completion::Posted);
        if (m_sendBodyCallback)
            _completeSendBody(false, Completion::Posted);
    }
}

// Completions take the callback out first: a posted one no longer refers to the session, and a
// direct one may start the next operation.
void HttpClientSession::_completeSend(std::function<void(bool)>& slot, bool ok, Completion how) {
    std::function<void(bool)> callback = std::move(slot);
    slot = nullptr;
    if (!callback)
        return;
    if (how == Completion::Posted)
        _post([callback, ok] { callback(ok); });
    else
        callback(ok);
}

void HttpClientSession::_completeSendHead(bool ok, Completion how) {
    _completeSend(m_sendHeadCallback, ok, how);
}

void HttpClientSession::_completeSendBody(bool ok, Completion how) {
    _completeSend(m_sendBodyCallback, ok, how);
}

void HttpClientSession::_completeHead(bool ok, Completion how) {
    std::function<void(Http::Response::Head&)> callback = std::move(m_headCallback);
    m_headCallback = nullptr;
    if (!callback)
        return;
    // The callback gets a head of its own, which a later recvHead() cannot reset under it. On
    // failure this head stays as constructed, and m_head is not shown.
    Http::Response::Head head;
    if (ok)
        head = m_head;
    if (how == Completion::Posted)
        _post([callback, head]() mutable { callback(head); });
    else
        callback(head);
}

void HttpClientSession::_completeBody(Binary& data, Completion how) {
    std::function<void(Binary&)> callback = std::move(m_bodyCallback);
    m_bodyCallback = nullptr;
    if (!callback)
        return;
    // The data moves into the task, since the caller's object is gone by the time the task runs.
    if (how == Completion::Posted)
        _post([callback, piece = std::move(data)]() mutable { callback(piece); });
    else
        callback(data);
}

void HttpClientSession::_failBody(Completion how) {
    // The callback sees an empty piece for a failure as well as for the end. The state tells them
    // apart: it is Idle after an end and is left as it was here.
    Binary none;
    _completeBody(none, how);
}

}  // namespace jx::web
