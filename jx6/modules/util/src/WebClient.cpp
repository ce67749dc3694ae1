#include "jx/util/WebClient.h"

#include <algorithm>

#include "jx/core/Number.h"
#include "jx/core/Strings.h"

using jx::core::Dictionary;
using jx::core::String;
using jx::net::HttpRequest;
using jx::net::HttpResponse;
using jx::net::URL;

namespace jx::util {

namespace {

// Browsers stop following after about this many hops; a longer chain is almost surely a loop.
constexpr int kMaxRedirects = 20;

// The host a cookie belongs to: the URL's authority without its port, since cookies are not kept
// per port and a "domain" attribute never carries one.
String cookieHost(const URL& url) {
    const String& host = url.host();
    const int colon = host.lastIndexOf(U':');
    return colon < 0 ? host : host.left(colon);
}

String schemeAndHost(const URL& url) {
    return url.toString(true, true, false, false, false);
}

bool isHttps(const URL& url) {
    return url.scheme().toLower() == String("https");
}

// Whether a request may follow its redirect to there. An answer over HTTPS never sends the request on
// in plain text: the body carries keys, and "https" in the configured URL is what keeps them private.
// The body (POST, PUT) goes only back to the host that was given it; cookies are scoped the same way,
// by host without port. A request without a body may go anywhere.
bool mayFollow(const URL& from, const URL& to, bool sendsBody) {
    if (isHttps(from) && !isHttps(to))
        return false;
    return !sendsBody || cookieHost(from).toLower() == cookieHost(to).toLower();
}

bool sendsBody(const String& method) {
    return method == String("POST") || method == String("PUT");
}

String cookieHeader(const CookieJar& jar, const URL& url) {
    String header;
    for (const Cookie& c : jar.matching(cookieHost(url)))
        header += c.name + "=" + c.value + "; ";
    while (header.endsWith(String("; ")))
        header.resize(header.count() - 2);
    return header;
}

}  // namespace

WebClient::WebClient(IHttpAccess* access) : m_access(access), m_jar(&m_ownJar) {}

void WebClient::setCookieJar(CookieJar* jar) {
    m_jar = jar ? jar : &m_ownJar;
}

bool WebClient::request(const String& method, const URL& url, const Dictionary<String>& extraHeaders,
                        const HttpContent& content, bool followRedirects) {
    if (!m_access)
        return false;
    m_lastResponse = HttpResponse();
    // One deadline covers a request and every redirect it leads to.
    if (m_redirectDepth == 0)
        m_overallDeadline.setInterval(m_overallTimeoutMs);
    if (m_overallDeadline.expired())
        return false;

    const HttpRequest outgoing = _buildRequest(method, url, extraHeaders, content);
    const bool https = isHttps(url);
    const int timeoutMs = std::min(m_overallDeadline.remaining(), m_requestTimeoutMs);
    if (!m_access->request(outgoing, &m_lastResponse, https, timeoutMs))
        return false;

    _storeCookies(url);

    const int status = m_lastResponse.status;
    if (status >= 300 && status <= 399) {
        if (!followRedirects || m_redirectDepth >= kMaxRedirects)
            return true;
        String location = m_lastResponse.headers["Location"];
        if (location.isEmpty())
            location = m_lastResponse.headers["location"];
        // Nowhere to go: the 3xx itself is the answer, as when redirects are not followed.
        if (location.isEmpty())
            return true;
        if (location.startsWith(String("/")))
            location = schemeAndHost(url) + location;
        // Refused, the redirect is an unsuccessful answer: taking it as the answer would let a caller
        // read its body as the result.
        const URL next(location);
        if (!mayFollow(url, next, sendsBody(method)))
            return false;
        ++m_redirectDepth;
        const bool ok = request(method, next, extraHeaders, content, true);
        --m_redirectDepth;
        return ok;
    }
    if (status >= 200 && status <= 299) {
        m_currentUrl = url;
        return true;
    }
    return false;
}

HttpRequest WebClient::_buildRequest(const String& method, const URL& url,
                                     const Dictionary<String>& extraHeaders,
                                     const HttpContent& content) const {
    HttpRequest request;
    request.method = method;
    // A fragment names a place inside the answer and is never sent: a request target has none.
    request.target = url.toString(false, false, true, true, false);
    if (request.target.isEmpty())
        request.target = "/";
    request.version = "HTTP/1.1";

    Dictionary<String>& headers = request.headers;
    headers.set("Host", url.host());
    headers.set("Accept", "*/*");
    headers.set("Accept-Language", "zh-cn");
    headers.set("Cache-Control", "no-cache");
    // Left empty when no cookie matches: an empty header writes no line.
    headers.set("Cookie", cookieHeader(*m_jar, url));
    headers.set("Connection", "Keep-Alive");
    for (const auto& header : extraHeaders)
        headers.set(header.first, header.second);
    if (!m_userAgent.isEmpty())
        headers.set("User-Agent", m_userAgent);
    if (!m_referrer.toString().isEmpty()) {
        headers.set("Referer", m_referrer.toString());
        if (method == String("POST"))
            headers.set("Origin", schemeAndHost(m_referrer));
    }
    if (sendsBody(method)) {
        headers.set("Content-Type", content.type());
        headers.set("Content-Length", jx::core::Int32::format(content.body().length()));
        request.body = content.body();
    }
    return request;
}

void WebClient::_storeCookies(const URL& url) {
    const String& lines = m_lastResponse.headers["Set-Cookie"];
    if (lines.isEmpty())
        return;
    for (const String& line : jx::core::Strings::split(lines, String("\r\n"))) {
        if (line.isEmpty())
            continue;
        Cookie cookie = Cookie::parse(line);
        if (cookie.domain.isEmpty())
            cookie.domain = cookieHost(url);
        if (cookie.path.isEmpty())
            cookie.path = url.path();
        m_jar->set(cookie);
    }
}

}  // namespace jx::util
