#pragma once

#include "jx/core/CriticalSection.h"
#include "jx/util/IHttpAccess.h"

namespace tunnel {

// Lets one request through at a time to the inner access, so that the worker thread's account calls
// and the keep-alive thread's calls never overlap on the one API connection. The inner access is
// borrowed and outlives this client. Any thread; request takes m_lock for the whole exchange.
class SharedHttpClient : public jx::util::IHttpAccess {
  public:
    explicit SharedHttpClient(jx::util::IHttpAccess* inner) : m_inner(inner) {}
    SharedHttpClient(const SharedHttpClient&) = delete;
    SharedHttpClient& operator=(const SharedHttpClient&) = delete;

    // False without an inner access; otherwise the inner access's answer.
    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                 int timeoutMs) override;
    // Passed on without m_lock: it must reach the request that holds it.
    void stop() override;

  private:
    jx::core::CriticalSection m_lock;
    jx::util::IHttpAccess* m_inner;  // not owned
};

}  // namespace tunnel
