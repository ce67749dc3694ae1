#pragma once

#include "jx/core/Array.h"
#include "jx/core/String.h"
#include "jx/net/URL.h"
#include "jx/util/IHttpAccess.h"
#include "jx/util/ILogRecorder.h"
#include "tunnel_launcher/api/ApiHttpClient.h"
#include "tunnel_launcher/api/EncryptedHttpClient.h"
#include "tunnel_launcher/api/SharedHttpClient.h"

namespace tunnel {

// The launcher's one access to the service API: every request goes down the chain
//   SharedHttpClient (one at a time) -> EncryptedHttpClient (cipher, nonce, clock) -> ApiHttpClient
// (racing host lookup, kept connection). Owns the chain; the log recorder is borrowed, may be null and
// must be thread-safe. Any thread: the shared client serialises callers.
class ApiAccess : public jx::util::IHttpAccess {
  public:
    // trustAnchorFile: the anchors HTTPS servers are verified against (empty: the system's).
    ApiAccess(const jx::net::URL& apiUrl,
              const jx::core::Array<jx::core::Array<jx::core::String>>& hostGroups,
              const jx::core::String& cipherChain, jx::util::ILogRecorder* log,
              const jx::core::String& trustAnchorFile = jx::core::String());
    ApiAccess(const ApiAccess&) = delete;
    ApiAccess& operator=(const ApiAccess&) = delete;

    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                 int timeoutMs) override {
        return m_shared.request(request, response, https, timeoutMs);
    }
    // Any thread: ends the call under way (a keep-alive) and fails every later one.
    void stop() override { m_shared.stop(); }

  private:
    static constexpr int kKeepAliveMs = 120000;

    jx::net::URL m_url;
    jx::core::Array<jx::core::Array<jx::core::String>> m_hostGroups;
    jx::core::String m_cipherChain;
    // Each layer borrows the one below it, so they go in reverse: shared, encrypting, then HTTP.
    ApiHttpClient m_http;
    EncryptedHttpClient m_encrypted;
    SharedHttpClient m_shared;
};

}  // namespace tunnel
