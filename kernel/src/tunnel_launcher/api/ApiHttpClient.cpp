/*
 * Turns the asynchronous HTTP client into a blocking call by pumping one reactor on the caller's
 * thread until the response callback has run. The host lookup shares that reactor, so its answers
 * are delivered by the same loop that moves the request forward. Teardown stops the races first,
 * then drains the HTTP client, and last waits for the executor and the lookups still in flight.
 */
#include "ApiHttpClient.h"

#include "HttpRecords.h"
#include "jx/core/Thread.h"
#include "jx/core/Timer.h"
#include "jx/web/DirectHttpClient.h"

using jx::core::String;

namespace tunnel {

namespace {

// Reactor cycles are this short so that a time-out is noticed quickly.
constexpr int kCycleMs = 10;
constexpr int kShutdownMs = 10000;
constexpr int kBodyLimit = 1073741824;

}  // namespace

ApiHttpClient::ApiHttpClient(const jx::net::URL& apiUrl,
                             const jx::core::Array<jx::core::Array<String>>& hostGroups,
                             const String& cipherSpec, jx::util::ILogRecorder* log, int keepAliveMs,
                             const String& trustAnchorFile)
    : m_reactor(kCycleMs),
      m_lookup(&m_reactor, &m_executor, hostGroups, apiUrl, cipherSpec, log, trustAnchorFile),
      m_keepAliveMs(keepAliveMs),
      m_trustAnchorFile(trustAnchorFile) {}

ApiHttpClient::~ApiHttpClient() {
    // Races need not run to their end for nobody.
    m_lookup.stop();
    // Null when no request was ever made; only the executor and reactor are then left to settle.
    if (m_http) {
        if (!m_http->idle())
            m_http->cancel();
        _waitHttpIdle(kShutdownMs);
        const jx::core::Timer settle(kShutdownMs);
        while (!m_reactor.idle() && !settle.expired())
            m_reactor.runOnce(kCycleMs);
        m_http.reset();
        // Lookups still in flight keep their poll armed; they are waited for below, not spun on.
        while (!m_reactor.idle() && m_lookup.inflight() == 0)
            m_reactor.runOnce(0);
    }
    const jx::core::Timer limit(kShutdownMs);
    // An idle executor is not enough: a finished race's answer still needs reactor cycles to reach
    // its caller, which is what brings inflight() down.
    while ((!m_executor.idle() || m_lookup.inflight() > 0) && !limit.expired()) {
        m_reactor.runOnce(kCycleMs);
        if (!m_executor.idle())
            jx::core::Thread::sleep(kCycleMs);
    }
    while (!m_reactor.idle() && !limit.expired())
        m_reactor.runOnce(0);
}

void ApiHttpClient::_waitHttpIdle(int limitMs) {
    const jx::core::Timer limit(limitMs);
    while (!m_http->idle() && !limit.expired())
        m_reactor.runOnce(kCycleMs);
}

bool ApiHttpClient::request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                            int timeoutMs) {
    // A nested call from a callback run by the loop below ends here, with its response left
    // untouched.
    if (m_busy)
        return false;
    m_busy = true;
    if (!m_http) {
        m_http = std::make_unique<jx::web::DirectHttpClient>(&m_reactor, &m_lookup, m_keepAliveMs, kBodyLimit,
                                                             m_trustAnchorFile);
    }

    bool done = false;
    jx::web::Http::Response answer;
    // The callback writes to this frame's locals by reference, so the function must not return
    // before done is set.
    m_http->request(
        targetHost(request), https, toWebRequest(request),
        [&done, &answer](jx::web::Http::Response& received) {
            answer = received;
            done = true;
        },
        timeoutMs);

    // The client answers every request exactly once, a cancelled one at the next cycle.
    const jx::core::Timer deadline(timeoutMs);
    bool cancelled = false;
    while (!done) {
        // Expiry only cancels, and only once; the loop goes on until the callback reports the
        // outcome. With timeoutMs 3000, the cancel comes in the first pass after 3 s.
        if (timeoutMs >= 0 && deadline.expired() && !cancelled) {
            cancelled = true;
            m_http->cancel();
        }
        m_reactor.runOnce(kCycleMs);
    }
    _waitHttpIdle(kShutdownMs);

    // Only a negative status means no answer: a 404 is copied out and returns true.
    if (answer.status < 0) {
        if (response) {
            *response = jx::net::HttpResponse();
            response->version = "HTTP/1.1";
            response->reason = m_lookup.lastAnswerEmpty() ? "无可用解析" : "无法连接";
        }
    } else if (response) {
        copyWebResponse(answer, *response);
    }
    m_busy = false;
    return answer.status >= 0;
}

}  // namespace tunnel
