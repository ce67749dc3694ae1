#pragma once

#include <functional>
#include <memory>

#include "jx/core/Array.h"
#include "jx/core/String.h"
#include "jx/core/Timer.h"
#include "jx/net/IpAddress.h"
#include "jx/web/Http.h"
#include "jx/web/IHttpAccess.h"

namespace jx::async {
class INameLookup;
class SocketReactor;
class TcpSocket;
}  // namespace jx::async
namespace jx::tls {
class TlsContext;
class TlsFilter;
}  // namespace jx::tls

namespace jx::web {

class HttpClientExchange;

// The asynchronous HTTP client: resolves the host through the name lookup, tries its addresses in the
// order given, wraps the connection in TLS for https (the server certificate must chain to the trust
// anchors and name the host; a trust-anchor file that cannot be read fails every https request),
// performs the exchange, keeps the connection for the next request to the same host and
// port and scheme within keepAliveMs of the last success, and tries once more on a new connection when
// a reused one fails. One request at a time.
//
// Owns the TLS context and the open connection (socket, TLS filter, exchange). The reactor and the lookup are
// borrowed and outlive the client. Reactor thread only; the callback may start the next request but must not
// destroy the client. The owner cancels and drives the reactor until idle() before destroying it; destruction
// closes a kept connection.
class DirectHttpClient : public IHttpAccess {
  public:
    // keepAliveMs <= 0: no connection is kept. bodyLimit <= 0: the exchange's default. The trust
    // anchors of https are read from trustAnchorFile (empty: the system's, TlsContext's default).
    DirectHttpClient(jx::async::SocketReactor* reactor, jx::async::INameLookup* lookup, int keepAliveMs,
                     int bodyLimit, const jx::core::String& trustAnchorFile = jx::core::String());
    ~DirectHttpClient() override;
    DirectHttpClient(const DirectHttpClient&) = delete;
    DirectHttpClient& operator=(const DirectHttpClient&) = delete;

    // Fails at once (through the reactor) while busy or while a close is under way, as right after
    // cancel(), for an empty hostPort or a port that is not a number from 1 to 65535. Adds "Host" with
    // hostPort when the request has none.
    void request(const jx::core::String& hostPort, bool https, const Http::Request& request,
                 const std::function<void(Http::Response&)>& callback, int timeoutMs) override;
    // The request in progress gets the failed response (posted), and its connection is closed; results
    // of its steps still under way are ignored.
    void cancel();
    // Nothing in progress, no close under way, no lookup answer outstanding, and the connection (when
    // one is open) idle.
    bool idle() const;

  private:
    void _postFail(const std::function<void(Http::Response&)>& callback);
    bool _deadlinePassed() const;
    int _timeLeft() const;
    void _beginAttempt();
    std::function<void()> _resolveContinuation();
    void _resolve();
    void _connectNext();
    void _retryNextAddr();
    void _onConnected();
    void _startTls();
    void _doExchange();
    void _onExchangeFail();
    void _finishOk(Http::Response& response);
    void _deliver(Http::Response& response);
    void _failAndClose();
    void _closeConnThen(const std::function<void()>& continuation);
    void _finishClose();

    jx::async::SocketReactor* m_reactor;  // not owned
    jx::async::INameLookup* m_lookup;     // not owned
    jx::core::Timer m_keepAlive;          // since the last successful exchange
    int m_bodyLimit;
    int m_generation = 0;  // every callback of a step carries the value it was started under
    bool m_busy = false;
    bool m_closing = false;
    bool m_reused = false;
    bool m_retried = false;
    bool m_https = false;
    bool m_connHttps = false;
    int m_port = 0;
    int m_addressIndex = 0;
    int m_lookupsPending = 0;  // answers that will still call into the client
    jx::core::String m_hostPort;
    jx::core::String m_host;
    jx::core::String m_connHostPort;
    Http::Request m_request;
    jx::core::Timer m_deadline;
    bool m_noDeadline = true;
    jx::core::Array<jx::net::IpAddress> m_addresses;
    std::unique_ptr<jx::tls::TlsContext> m_tls;
    std::unique_ptr<jx::async::TcpSocket> m_socket;
    std::unique_ptr<jx::tls::TlsFilter> m_filter;    // https: over m_socket; destroyed before it
    std::unique_ptr<HttpClientExchange> m_exchange;  // over the filter or the socket; destroyed first
    std::function<void(Http::Response&)> m_callback;
    jx::core::Array<std::function<void()>> m_closeContinuations;
};

}  // namespace jx::web
