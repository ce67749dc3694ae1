#pragma once

#include "jx/core/Dictionary.h"
#include "jx/core/String.h"
#include "jx/core/Timer.h"
#include "jx/net/HttpRequest.h"
#include "jx/net/HttpResponse.h"
#include "jx/net/URL.h"
#include "jx/util/CookieJar.h"
#include "jx/util/HttpContent.h"
#include "jx/util/IHttpAccess.h"

namespace jx::util {

// A synchronous, browser-like client over an IHttpAccess: standard headers, cookies, redirects, a
// per-request and an overall time limit. One thread at a time.
class WebClient {
  public:
    explicit WebClient(IHttpAccess* access);
    virtual ~WebClient() = default;
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // The caller keeps ownership; null restores the client's own jar.
    void setCookieJar(CookieJar* jar);
    CookieJar* cookieJar() const { return m_jar; }

    void setUserAgent(const jx::core::String& agent) { m_userAgent = agent; }
    void setReferrer(const jx::net::URL& url) { m_referrer = url; }
    void setRequestTimeout(int ms) { m_requestTimeoutMs = ms; }
    void setOverallTimeout(int ms) { m_overallTimeoutMs = ms; }
    int requestTimeout() const { return m_requestTimeoutMs; }
    int overallTimeout() const { return m_overallTimeoutMs; }

    // False when no response arrived or the final status is not 2xx (3xx when redirects are not
    // followed or the chain is 20 deep counts as true). A redirect that may not be followed is false
    // with the 3xx as last response: from HTTPS to any other scheme, or a POST or PUT (whose body it
    // would carry) to another host. The details are in lastResponse().
    bool request(const jx::core::String& method, const jx::net::URL& url,
                 const jx::core::Dictionary<jx::core::String>& extraHeaders, const HttpContent& content,
                 bool followRedirects);

    const jx::net::HttpResponse& lastResponse() const { return m_lastResponse; }
    // The last URL answered with a 2xx status.
    const jx::net::URL& currentUrl() const { return m_currentUrl; }

  private:
    jx::net::HttpRequest _buildRequest(const jx::core::String& method, const jx::net::URL& url,
                                       const jx::core::Dictionary<jx::core::String>& extraHeaders,
                                       const HttpContent& content) const;
    // Keeps every Set-Cookie line of the last response in the jar in use.
    void _storeCookies(const jx::net::URL& url);

    IHttpAccess* m_access;  // not owned
    CookieJar m_ownJar;
    CookieJar* m_jar;  // m_ownJar, or borrowed from the caller
    jx::core::String m_userAgent;
    jx::net::URL m_referrer;
    jx::net::URL m_currentUrl;
    jx::net::HttpResponse m_lastResponse;
    int m_requestTimeoutMs = 20000;
    int m_overallTimeoutMs = 45000;
    int m_redirectDepth = 0;
    jx::core::Timer m_overallDeadline;
};

}  // namespace jx::util
