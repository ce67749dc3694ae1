#pragma once

#include "jx/core/Any.h"
#include "jx/core/Array.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"
#include "jx/net/URL.h"
#include "jx/util/IHttpAccess.h"
#include "jx/util/WebClient.h"

namespace tunnel {

// The service API's methods as JSON-RPC calls. Failures never throw: they return false (or -1) and
// leave the error code (the service's code, or -1) and text. One thread at a time.
class ApiClient {
  public:
    ApiClient(jx::util::IHttpAccess* access, const jx::net::URL& apiUrl, const jx::core::String& sessionId);
    virtual ~ApiClient() = default;
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Posts method to the API URL with path appended. A null result clears *result; an object result
    // is copied into it; anything else fails with "Bad rpc return: not dic or null".
    bool call(const jx::core::String& path, const jx::core::String& method,
              const jx::core::Dictionary<jx::core::Any>& params, jx::core::Dictionary<jx::core::Any>* result,
              int timeoutMs);

    // Milliseconds the call took, or -1.
    int ping();
    bool clientCreate(const jx::core::String& accessKey, const jx::core::String& clientVersion,
                      const jx::core::Dictionary<jx::core::String>& marks, jx::core::String* token);
    bool clientLogin(const jx::core::String& token, const jx::core::String& clientVersion);
    bool clientGet(jx::core::Dictionary<jx::core::Any>* result);
    bool targetList(jx::core::Array<jx::core::Any>* items);

    int errorCode() const { return m_errorCode; }
    const jx::core::String& errorText() const { return m_errorText; }
    const jx::core::String& sessionId() const { return m_sessionId; }
    const jx::net::URL& url() const { return m_url; }

  private:
    jx::util::WebClient m_web;
    jx::net::URL m_url;
    int m_errorCode = 0;
    jx::core::String m_errorText;
    jx::core::String m_sessionId;
};

}  // namespace tunnel
