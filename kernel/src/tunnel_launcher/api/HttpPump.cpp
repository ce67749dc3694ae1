#include "tunnel_launcher/api/HttpPump.h"

#include <memory>

#include "jx/async/SocketReactor.h"
#include "jx/core/Deadline.h"
#include "jx/core/Timer.h"
#include "jx/web/DirectHttpClient.h"
#include "tunnel_launcher/api/HttpRecords.h"

namespace tunnel {

HttpPump::HttpPump(jx::async::SocketReactor* reactor, const std::atomic<bool>* stop, int stoppedWaitMs)
    : m_reactor(reactor), m_stop(stop), m_stoppedWaitMs(stoppedWaitMs) {}

HttpPump::End HttpPump::request(jx::web::DirectHttpClient* http, const jx::net::HttpRequest& request,
                                bool https, int timeoutMs, jx::web::Http::Response& answer) {
    answer = jx::web::Http::Response();
    answer.status = -1;
    if (stopped())
        return End::Stopped;
    // Shared with the callback: a stopped caller may stop waiting before the answer is delivered.
    struct Exchange {
        bool done = false;
        jx::web::Http::Response answer;
    };
    auto exchange = std::make_shared<Exchange>();
    http->request(
        targetHost(request), https, toWebRequest(request),
        [exchange](jx::web::Http::Response& received) {
            exchange->answer = received;
            exchange->done = true;
        },
        timeoutMs);

    const jx::core::Deadline deadline(timeoutMs);
    End end = End::Answered;
    jx::core::Timer afterStop(m_stoppedWaitMs);
    while (!exchange->done) {
        if (end == End::Answered) {
            if (deadline.expired()) {
                end = End::TimedOut;
                http->cancel();
            } else if (stopped()) {
                end = End::Stopped;
                afterStop.reset();
                http->cancel();
            }
        } else if (end == End::Stopped && afterStop.expired()) {
            break;
        }
        m_reactor->runOnce(kCycleMs);
    }
    if (exchange->done)
        answer = exchange->answer;
    return end;
}

void HttpPump::runUntil(const std::function<bool()>& done, int limitMs) {
    const jx::core::Timer limit(limitMs);
    jx::core::Timer afterStop(m_stoppedWaitMs);
    bool stopSeen = false;
    while (!done() && !limit.expired()) {
        if (!stopSeen && stopped()) {
            stopSeen = true;
            afterStop.reset();
        }
        if (stopSeen && afterStop.expired())
            return;
        m_reactor->runOnce(kCycleMs);
    }
}

}  // namespace tunnel
