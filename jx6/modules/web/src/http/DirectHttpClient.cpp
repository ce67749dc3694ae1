#include "jx/web/DirectHttpClient.h"

#include <algorithm>
#include <utility>

#include "jx/async/INameLookup.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Assert.h"
#include "jx/net/SocketAddress.h"
#include "jx/tls/TlsContext.h"
#include "jx/tls/TlsFilter.h"
#include "jx/web/HttpClientExchange.h"

namespace jx::web {

using jx::core::String;

namespace {

constexpr const char* kSource = "jx6/modules/web/src/http/DirectHttpClient";
// A silent address must not use up the whole deadline: the next one may answer.
constexpr int kConnectTimeoutMs = 7000;

}  // namespace

DirectHttpClient::DirectHttpClient(jx::async::SocketReactor* reactor, jx::async::INameLookup* lookup,
                                   int keepAliveMs, int bodyLimit, const String& trustAnchorFile)
    : m_reactor(reactor),
      m_lookup(lookup),
      m_keepAlive(keepAliveMs),
      m_bodyLimit(bodyLimit),
      m_tls(std::make_unique<jx::tls::TlsContext>(
          trustAnchorFile.isEmpty() ? jx::tls::TlsContext::defaultTrustAnchorFile() : trustAnchorFile)) {}

DirectHttpClient::~DirectHttpClient() {
    // The owner has to wait for idle(): queued tasks and pending callbacks hold a pointer to this
    // client.
    JX_ASSERT(this->idle(), kSource);
    // Top layer first: the exchange points at the filter or the socket, and the filter points at
    // the socket.
    m_exchange.reset();
    m_filter.reset();
    m_socket.reset();
}

// A kept connection with nothing pending counts as idle. Lookups are counted apart, because their
// callbacks still come, and touch this client, after cancel() has ended the request.
bool DirectHttpClient::idle() const {
    return !m_busy && !m_callback && !m_closing && m_closeContinuations.isEmpty() && m_lookupsPending == 0 &&
           (!m_exchange || m_exchange->idle()) && (!m_filter || m_filter->idle()) &&
           (!m_socket || m_socket->idle());
}

void DirectHttpClient::request(const String& hostPort, bool https, const Http::Request& request,
                               const std::function<void(Http::Response&)>& callback, int timeoutMs) {
    if (!callback)
        return;
    String host;
    int port = 0;
    if (m_busy || m_closing || hostPort.isEmpty() || m_reactor == nullptr || m_lookup == nullptr ||
        !Http::splitHostPort(hostPort, https, host, port)) {
        _postFail(callback);
        return;
    }
    m_busy = true;
    m_callback = callback;
    m_request = request;
    m_hostPort = hostPort;
    m_https = https;
    m_reused = false;
    m_retried = false;
    m_noDeadline = timeoutMs < 0;
    if (!m_noDeadline)
        m_deadline.setInterval(timeoutMs);
    ++m_generation;
    if (!Http::hasHeader(m_request.headers, "host"))
        m_request.headers.set("Host", hostPort);
    m_host = host;
    m_port = port;
    _beginAttempt();
}

void DirectHttpClient::cancel() {
    if (!m_callback)
        return;
    // Makes the callbacks and close continuations of this request stale, so that it cannot be
    // answered a second time after the failure posted below.
    ++m_generation;
    std::function<void(Http::Response&)> callback = std::move(m_callback);
    m_callback = nullptr;
    m_busy = false;
    _postFail(callback);
    _closeConnThen(nullptr);
}

void DirectHttpClient::_postFail(const std::function<void(Http::Response&)>& callback) {
    if (m_reactor == nullptr)
        return;
    // Posted so that the callback does not run inside request() or cancel(). The task holds its
    // own copy of the callback and does not refer to the client.
    m_reactor->post([callback] {
        Http::Response failed;
        callback(failed);
    });
}

bool DirectHttpClient::_deadlinePassed() const {
    return !m_noDeadline && m_deadline.expired();
}

int DirectHttpClient::_timeLeft() const {
    return m_noDeadline ? -1 : m_deadline.remaining();
}

void DirectHttpClient::_beginAttempt() {
    // The host is compared as text: "example.com" followed by "example.com:80" opens a new
    // connection, though both mean port 80 over plain HTTP.
    const bool reusable = m_exchange && m_socket && m_socket->isValid() && !m_keepAlive.expired() &&
                          m_connHostPort == m_hostPort && m_connHttps == m_https;
    if (reusable) {
        m_reused = true;
        _doExchange();
        return;
    }
    m_reused = false;
    // A connection that is left over, be it expired or to another host, must be gone before a new
    // one takes its members.
    _closeConnThen(_resolveContinuation());
}

std::function<void()> DirectHttpClient::_resolveContinuation() {
    const int generation = m_generation;
    return [this, generation] {
        if (generation == m_generation)
            _resolve();
    };
}

void DirectHttpClient::_resolve() {
    if (_deadlinePassed() || m_lookup == nullptr) {
        _failAndClose();
        return;
    }
    const int generation = m_generation;
    ++m_lookupsPending;
    m_lookup->lookup(m_host, [this, generation](const jx::core::Array<jx::net::IpAddress>& addresses) {
        // Counted down before the generation check, because a stale answer also has to let idle()
        // become true.
        --m_lookupsPending;
        if (generation != m_generation)
            return;
        if (addresses.isEmpty()) {
            _failAndClose();
            return;
        }
        m_addresses = addresses;
        m_addressIndex = 0;
        _connectNext();
    });
}

void DirectHttpClient::_connectNext() {
    if (_deadlinePassed() || m_addressIndex >= m_addresses.count()) {
        _failAndClose();
        return;
    }
    m_socket = std::make_unique<jx::async::TcpSocket>(m_reactor);
    const int generation = m_generation;
    // With 20000 ms left an address gets 7000 ms; with 3000 ms left it gets 3000.
    const int timeoutMs = m_noDeadline ? kConnectTimeoutMs : std::min(_timeLeft(), kConnectTimeoutMs);
    const jx::net::SocketAddress address(m_addresses[m_addressIndex], static_cast<uint16_t>(m_port));
    m_socket->connect(
        address,
        [this, generation](bool ok) {
            if (generation != m_generation)
                return;
            if (ok && m_socket->isValid())
                _onConnected();
            else
                _retryNextAddr();
        },
        timeoutMs);
}

void DirectHttpClient::_retryNextAddr() {
    ++m_addressIndex;
    const int generation = m_generation;
    // _connectNext() replaces m_socket, so the failed socket has to finish closing first.
    _closeConnThen([this, generation] {
        if (generation == m_generation)
            _connectNext();
    });
}

void DirectHttpClient::_onConnected() {
    if (m_https) {
        _startTls();
        return;
    }
    m_exchange = std::make_unique<HttpClientExchange>(m_socket.get(), HttpClientSession::DEFAULT_BUFFER_LIMIT,
                                                      m_bodyLimit);
    _doExchange();
}

// The handshake gets the time left; without a deadline the filter allows it 10 s.
void DirectHttpClient::_startTls() {
    m_filter = std::make_unique<jx::tls::TlsFilter>(m_socket.get(), m_tls.get(), jx::tls::TlsFilter::kClient);
    m_filter->setServerName(m_host);
    const int generation = m_generation;
    m_filter->handshake(
        [this, generation](bool ok) {
            if (generation != m_generation)
                return;
            // A failed handshake ends the request; the remaining addresses are not tried.
            if (!ok) {
                _failAndClose();
                return;
            }
            m_exchange = std::make_unique<HttpClientExchange>(
                m_filter.get(), HttpClientSession::DEFAULT_BUFFER_LIMIT, m_bodyLimit);
            _doExchange();
        },
        _timeLeft());
}

void DirectHttpClient::_doExchange() {
    if (!m_exchange) {
        _failAndClose();
        return;
    }
    const int generation = m_generation;
    // The response is asked for from inside the send callback, once the whole request is out. A
    // failure of either half goes to _onExchangeFail().
    m_exchange->sendRequest(
        m_request,
        [this, generation](bool ok) {
            if (generation != m_generation)
                return;
            if (!ok) {
                _onExchangeFail();
                return;
            }
            m_exchange->recvResponse(
                [this, generation](Http::Response& response) {
                    if (generation != m_generation)
                        return;
                    if (response.status < 0)
                        _onExchangeFail();
                    else
                        _finishOk(response);
                },
                _timeLeft());
        },
        _timeLeft());
}

// A kept connection may have been closed by the server while it sat unused: that failure earns one
// new attempt, from name resolution on. A fresh connection's failure is the answer.
void DirectHttpClient::_onExchangeFail() {
    if (!m_reused || m_retried || _deadlinePassed()) {
        _failAndClose();
        return;
    }
    // The second attempt goes straight to name resolution and not through _beginAttempt(), so its
    // failure finds m_reused false and ends the request.
    m_reused = false;
    m_retried = true;
    _closeConnThen(_resolveContinuation());
}

void DirectHttpClient::_finishOk(Http::Response& response) {
    m_keepAlive.reset();
    m_connHostPort = m_hostPort;
    m_connHttps = m_https;
    if (m_socket && m_socket->isValid() && !m_keepAlive.expired() &&
        Http::keepsConnection(m_request.method, response)) {
        _deliver(response);
        return;
    }
    const int generation = m_generation;
    _closeConnThen([this, generation, kept = std::move(response)]() mutable {
        if (generation == m_generation)
            _deliver(kept);
    });
}

void DirectHttpClient::_deliver(Http::Response& response) {
    // The callback and the busy mark are cleared before the call, so the callback may start the
    // next request itself.
    std::function<void(Http::Response&)> callback = std::move(m_callback);
    m_callback = nullptr;
    m_busy = false;
    if (callback)
        callback(response);
}

void DirectHttpClient::_failAndClose() {
    const int generation = m_generation;
    _closeConnThen([this, generation] {
        if (generation != m_generation)
            return;
        Http::Response failed;
        _deliver(failed);
    });
}

// Closes the connection, if there is one, and then runs the continuation. A call made during a
// close adds its continuation to that same close; a null one asks for the close alone.
void DirectHttpClient::_closeConnThen(const std::function<void()>& continuation) {
    if (continuation)
        m_closeContinuations.append(continuation);
    if (m_closing)
        return;
    m_closing = true;
    // Posted, because the layer that reports the close must not be destroyed from within its own
    // callback.
    const auto closed = [this] { m_reactor->post([this] { _finishClose(); }); };
    // The outermost layer present takes the call; an exchange passes it on to its stream.
    if (m_exchange)
        m_exchange->disconnect(closed);
    else if (m_filter)
        m_filter->disconnect(closed);
    else if (m_socket)
        m_socket->disconnect(closed);
    else
        m_reactor->post([this] { _finishClose(); });
}

void DirectHttpClient::_finishClose() {
    // A completion the session posted before the close may still be queued behind this task.
    if ((m_exchange && !m_exchange->idle()) || (m_filter && !m_filter->idle()) ||
        (m_socket && !m_socket->idle())) {
        m_reactor->post([this] { _finishClose(); });
        return;
    }
    m_exchange.reset();
    m_filter.reset();
    m_socket.reset();
    m_closing = false;
    // Taken out of the member, with m_closing already false, because a continuation may fail and
    // call _closeConnThen() again, which appends to the list.
    jx::core::Array<std::function<void()>> continuations = std::move(m_closeContinuations);
    m_closeContinuations.clear();
    for (const std::function<void()>& continuation : continuations)
        continuation();
}

}  // namespace jx::web
