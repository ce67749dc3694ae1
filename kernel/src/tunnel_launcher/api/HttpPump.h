#pragma once

#include <atomic>
#include <functional>

#include "jx/net/HttpRequest.h"
#include "jx/web/Http.h"

namespace jx::async {
class SocketReactor;
}
namespace jx::web {
class DirectHttpClient;
}

namespace tunnel {

// The synchronous pump over the asynchronous HTTP client, for the API client and the address probes
// alike: hands one request to a DirectHttpClient and runs the reactor on the calling thread, in 10 ms
// cycles, until the answer is in. A request past its time-out, or under way when the stop flag is
// raised, is cancelled; the client answers a cancelled request at its next cycle, and a stopped caller
// waits for that at most stoppedWaitMs.
//
// The reactor and the stop flag are borrowed and outlive the pump; the flag may be raised from any
// thread (null: never). The calling thread drives the reactor: one thread, no re-entry.
class HttpPump {
  public:
    // How a request ended.
    enum class End { Answered, TimedOut, Stopped };

    // Reactor cycles are this short so that a time-out or a stop is noticed quickly.
    static constexpr int kCycleMs = 10;

    HttpPump(jx::async::SocketReactor* reactor, const std::atomic<bool>* stop, int stoppedWaitMs);

    // Sends the request to the host of its Host header through http; answer.status is negative when no
    // answer came. A negative timeoutMs means none. A stop raised before the call sends nothing.
    End request(jx::web::DirectHttpClient* http, const jx::net::HttpRequest& request, bool https,
                int timeoutMs, jx::web::Http::Response& answer);
    // Runs the reactor until done() holds or limitMs pass, and no longer than stoppedWaitMs after the
    // stop flag was seen.
    void runUntil(const std::function<bool()>& done, int limitMs);
    bool stopped() const { return m_stop != nullptr && m_stop->load(); }

  private:
    jx::async::SocketReactor* m_reactor;  // not owned
    const std::atomic<bool>* m_stop;      // not owned; may be null
    const int m_stoppedWaitMs;
};

}  // namespace tunnel
