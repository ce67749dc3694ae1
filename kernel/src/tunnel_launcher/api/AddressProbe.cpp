#include "tunnel_launcher/api/AddressProbe.h"

#include <memory>

#include "jx/async/SocketReactor.h"
#include "jx/async/StaticNameLookup.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Array.h"
#include "jx/core/Number.h"
#include "jx/core/Timer.h"
#include "jx/net/SocketAddress.h"
#include "jx/util/IHttpAccess.h"
#include "jx/web/DirectHttpClient.h"
#include "tunnel_launcher/api/ApiClient.h"
#include "tunnel_launcher/api/EncryptedHttpClient.h"
#include "tunnel_launcher/api/HttpPump.h"
#include "tunnel_launcher/api/HttpRecords.h"

using jx::core::Array;
using jx::core::String;
using jx::net::IpAddress;

namespace tunnel {

namespace {

constexpr int kCycleMs = HttpPump::kCycleMs;
constexpr int kConnectTimeoutMs = 2000;
// How long a stopped or closed probe connection may take to go.
constexpr int kGraceMs = 200;
constexpr int kShutdownMs = 10000;
constexpr int kProbeBodyLimit = 10485760;
constexpr int kNoKeepAlive = -1;

// Runs reactor cycles until done() holds or ms have passed.
template <typename Done>
void runFor(jx::async::SocketReactor& reactor, int ms, Done done) {
    const jx::core::Timer limit(ms);
    while (!done() && !limit.expired())
        reactor.runOnce(kCycleMs);
}

// The synchronous front the probe's API client calls through, over the one pump; remembers how its
// last request ended. Borrows the HTTP client and the pump. Probe thread.
class ProbeAccess : public jx::util::IHttpAccess {
  public:
    ProbeAccess(jx::web::DirectHttpClient* http, HttpPump* pump) : m_http(http), m_pump(pump) {}

    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                 int timeoutMs) override {
        jx::web::Http::Response answer;
        const HttpPump::End end = m_pump->request(m_http, request, https, timeoutMs, answer);
        if (end == HttpPump::End::Stopped)
            m_aborted = true;
        else if (end == HttpPump::End::TimedOut)
            m_timedOut = true;
        m_pump->runUntil([this] { return m_http->idle(); }, kShutdownMs);
        m_lastStatus = answer.status;
        if (response)
            copyWebResponse(answer, *response);
        return answer.status >= 0;
    }

    int lastStatus() const { return m_lastStatus; }
    bool aborted() const { return m_aborted; }
    bool timedOut() const { return m_timedOut; }

  private:
    jx::web::DirectHttpClient* m_http;  // not owned
    HttpPump* m_pump;                   // not owned
    int m_lastStatus = -1;
    bool m_aborted = false;
    bool m_timedOut = false;
};

enum class ConnectOutcome { Connected, Failed, Stopped };

// Whether the address takes a TCP connection at all, before an HTTP call is spent on it. The
// connection is reset at once.
ConnectOutcome probeConnect(jx::async::SocketReactor& reactor, const jx::net::SocketAddress& address,
                            const std::atomic<bool>& stop) {
    auto done = std::make_shared<bool>(false);
    auto connected = std::make_shared<bool>(false);
    jx::async::TcpSocket socket(&reactor);
    socket.connect(
        address,
        [done, connected](bool ok) {
            *connected = ok;
            *done = true;
        },
        kConnectTimeoutMs);

    bool stopSeen = false;
    jx::core::Timer grace(kGraceMs);
    while (!*done) {
        if (!stopSeen && stop.load()) {
            stopSeen = true;
            socket.disconnect([] {});
            grace.reset();
        }
        if (stopSeen && grace.expired())
            break;
        reactor.runOnce(kCycleMs);
    }

    if (socket.isValid() || !socket.idle())
        socket.disconnect([] {});
    runFor(reactor, kGraceMs, [&] { return socket.idle() && reactor.idle(); });
    if (stopSeen)
        return ConnectOutcome::Stopped;
    return *connected ? ConnectOutcome::Connected : ConnectOutcome::Failed;
}

AddressProbe::Result failed(const String& error) {
    AddressProbe::Result result;
    result.error = error;
    return result;
}

AddressProbe::Result skipped() {
    AddressProbe::Result result;
    result.skipped = true;
    return result;
}

// The API client's error text on one line.
String oneLine(String text) {
    text.replace(U'\r', U' ');
    text.replace(U'\n', U' ');
    text.trim();
    return text.isEmpty() ? String("error") : text;
}

}  // namespace

AddressProbe::AddressProbe(const jx::net::URL& apiUrl, const String& cipherChain,
                           const String& trustAnchorFile)
    : m_url(apiUrl), m_cipherChain(cipherChain), m_trustAnchorFile(trustAnchorFile) {}

AddressProbe::Result AddressProbe::run(const IpAddress& address, const std::atomic<bool>& stop) const {
    if (address.isAny())
        return failed("error");
    if (stop)
        return skipped();
    String host;
    int port = 0;
    if (!jx::web::Http::splitHostPort(m_url.host(), m_url.scheme().toLower() == "https", host, port) ||
        host.isEmpty())
        return failed("error");

    jx::async::SocketReactor reactor(kCycleMs);
    if (stop)
        return skipped();

    const jx::net::SocketAddress to(address, static_cast<uint16_t>(port));
    switch (probeConnect(reactor, to, stop)) {
        case ConnectOutcome::Stopped:
            return skipped();
        case ConnectOutcome::Failed:
            return failed("connect");
        case ConnectOutcome::Connected:
            break;
    }

    jx::async::StaticNameLookup names(&reactor);
    names.set(host, Array<IpAddress>{address});
    jx::web::DirectHttpClient http(&reactor, &names, kNoKeepAlive, kProbeBodyLimit, m_trustAnchorFile);
    HttpPump pump(&reactor, &stop, kGraceMs);
    ProbeAccess access(&http, &pump);
    int pingMs = -1;
    String apiError;
    {
        EncryptedHttpClient encrypted(&access, m_cipherChain);
        ApiClient api(&encrypted, m_url, String());
        pingMs = api.ping();
        apiError = api.errorText();
    }

    const int shutdownMs = access.aborted() ? kGraceMs : kShutdownMs;
    const jx::core::Timer shutdown(shutdownMs);
    if (!http.idle())
        http.cancel();
    while (!http.idle() && !shutdown.expired())
        reactor.runOnce(kCycleMs);
    while (!reactor.idle() && !shutdown.expired())
        reactor.runOnce(kCycleMs);

    if (pingMs >= 0) {
        Result result;
        result.ok = true;
        return result;
    }
    if (access.aborted() || stop)
        return skipped();
    if (access.timedOut())
        return failed("timeout");
    if (access.lastStatus() >= 400)
        return failed("http " + jx::core::Int32::format(access.lastStatus()));
    if (access.lastStatus() < 0)
        return failed("connect");
    return failed(oneLine(apiError));
}

}  // namespace tunnel
