#include "tunnel_launcher/api/ApiHttpClient.h"

#include "jx/core/Thread.h"
#include "jx/core/Timer.h"
#include "jx/web/DirectHttpClient.h"
#include "tunnel_launcher/api/HttpRecords.h"

using jx::core::String;

namespace tunnel {

namespace {

constexpr int kCycleMs = HttpPump::kCycleMs;
constexpr int kShutdownMs = 10000;
// Once stopped, each wait for the client to come to rest is this short: the caller is shutting down
// and must not be held by a service that does not close.
constexpr int kStoppedWaitMs = 300;
constexpr int kBodyLimit = 1073741824;

// What a caller reads of a request that got no answer.
void setNoAnswer(jx::net::HttpResponse* response, const char* reason) {
    if (!response)
        return;
    *response = jx::net::HttpResponse();
    response->version = "HTTP/1.1";
    response->reason = reason;
}

const char* const kNoAddress = "无可用解析";
const char* const kNoConnection = "无法连接";

}  // namespace

ApiHttpClient::ApiHttpClient(const jx::net::URL& apiUrl,
                             const jx::core::Array<jx::core::Array<String>>& hostGroups,
                             const String& cipherChain, jx::util::ILogRecorder* log, int keepAliveMs,
                             const String& trustAnchorFile)
    : m_reactor(kCycleMs),
      m_lookup(&m_reactor, &m_executor, hostGroups, apiUrl, cipherChain, log, trustAnchorFile),
      m_pump(&m_reactor, &m_stopped, kStoppedWaitMs),
      m_keepAliveMs(keepAliveMs),
      m_trustAnchorFile(trustAnchorFile) {}

ApiHttpClient::~ApiHttpClient() {
    // Nobody waits for an answer any more: a race under way gives up rather than run to its end, which
    // could take longer than the waits below allow.
    m_lookup.stop();
    if (m_http) {
        if (!m_http->idle())
            m_http->cancel();
        _waitHttpIdle(kShutdownMs);
        m_pump.runUntil([this] { return m_reactor.idle(); }, kShutdownMs);
        m_http.reset();
        // Lookups still in flight keep their poll armed; they are waited for below, not spun on.
        while (!m_reactor.idle() && m_lookup.inflight() == 0)
            m_reactor.runOnce(0);
    }
    const jx::core::Timer limit(m_stopped ? kStoppedWaitMs : kShutdownMs);
    while ((!m_executor.idle() || m_lookup.inflight() > 0) && !limit.expired()) {
        m_reactor.runOnce(kCycleMs);
        if (!m_executor.idle())
            jx::core::Thread::sleep(kCycleMs);
    }
    while (!m_reactor.idle() && !limit.expired())
        m_reactor.runOnce(0);
}

void ApiHttpClient::_waitHttpIdle(int limitMs) {
    m_pump.runUntil([this] { return m_http->idle(); }, limitMs);
}

bool ApiHttpClient::request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                            int timeoutMs) {
    if (m_busy)
        return false;
    if (m_stopped) {
        setNoAnswer(response, kNoConnection);
        return false;
    }
    m_busy = true;
    if (!m_http) {
        m_http = std::make_unique<jx::web::DirectHttpClient>(&m_reactor, &m_lookup, m_keepAliveMs, kBodyLimit,
                                                             m_trustAnchorFile);
    }

    jx::web::Http::Response answer;
    m_pump.request(m_http.get(), request, https, timeoutMs, answer);
    _waitHttpIdle(kShutdownMs);

    if (answer.status < 0) {
        setNoAnswer(response, m_lookup.lastAnswerEmpty() ? kNoAddress : kNoConnection);
    } else if (response) {
        copyWebResponse(answer, *response);
    }
    m_busy = false;
    return answer.status >= 0;
}

}  // namespace tunnel
