#pragma once

#include <atomic>
#include <memory>

#include "jx/async/SocketReactor.h"
#include "jx/async/ThreadExecutor.h"
#include "jx/core/Array.h"
#include "jx/core/String.h"
#include "jx/net/URL.h"
#include "jx/util/IHttpAccess.h"
#include "jx/util/ILogRecorder.h"
#include "tunnel_launcher/api/ApiHostLookup.h"
#include "tunnel_launcher/api/HttpPump.h"

namespace jx::web {
class DirectHttpClient;
}

namespace tunnel {

// The synchronous front of the asynchronous HTTP client for the service API: each request is handed to
// a DirectHttpClient whose host names are answered by the racing ApiHostLookup, and the HttpPump runs
// the reactor on the caller's thread until the answer is in. Connections are kept for
// keepAliveMs after the last answer.
//
// Owns the reactor, the executor (one thread, for the lookup's races), the host lookup and the HTTP
// client (created on the first request). The log recorder is borrowed, may be null, and must be
// thread-safe. One thread at a time, and no re-entry: the shared client above serialises callers;
// stop() alone may come from any thread.
class ApiHttpClient : public jx::util::IHttpAccess {
  public:
    // trustAnchorFile: the anchors HTTPS servers are verified against (empty: the system's).
    ApiHttpClient(const jx::net::URL& apiUrl,
                  const jx::core::Array<jx::core::Array<jx::core::String>>& hostGroups,
                  const jx::core::String& cipherChain, jx::util::ILogRecorder* log, int keepAliveMs,
                  const jx::core::String& trustAnchorFile = jx::core::String());
    // Cancels what is under way and waits (at most about 10 s each, 300 ms each once stopped) for the
    // HTTP client, the races and the reactor to come to rest.
    ~ApiHttpClient() override;
    ApiHttpClient(const ApiHttpClient&) = delete;
    ApiHttpClient& operator=(const ApiHttpClient&) = delete;

    // The host comes from the request's Host header. A request that gets no answer fails with status
    // -1 and the reason "无可用解析" when no host group had a usable address, else "无法连接". A
    // request past timeoutMs (negative: none) is cancelled.
    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                 int timeoutMs) override;
    // Any thread: the request under way is cancelled within one reactor cycle and every later one fails
    // at once, so a stop never waits out a call's time-out.
    void stop() override {
        m_stopped = true;
        m_lookup.stop();  // a race under way would hold the answer back for seconds
    }

  private:
    void _waitHttpIdle(int limitMs);

    jx::async::SocketReactor m_reactor;
    jx::async::ThreadExecutor m_executor;
    ApiHostLookup m_lookup;  // on m_reactor and m_executor; destroyed before them
    std::unique_ptr<jx::web::DirectHttpClient> m_http;
    HttpPump m_pump;  // on m_reactor, watching m_stopped
    int m_keepAliveMs;
    jx::core::String m_trustAnchorFile;
    bool m_busy = false;
    std::atomic<bool> m_stopped{false};
};

}  // namespace tunnel
