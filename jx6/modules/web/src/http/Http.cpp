#include "jx/web/Http.h"

#include <climits>

#include "jx/core/Number.h"

namespace jx::web {

using jx::core::Binary;
using jx::core::String;

namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kMaxPort = 65535;

// The stored value of the first header matching name in any ASCII case, or null.
const String* findHeader(const Http::Headers& headers, const String& name) {
    const String key = name.toLower();
    for (const auto& item : headers) {
        if (item.first.toLower() == key)
            return &item.second;
    }
    return nullptr;
}

bool isHeadMethod(const String& method) {
    return method.toUpper() == "HEAD";
}

bool isHttp10(const String& version) {
    return version.toUpper() == "HTTP/1.0";
}

// Whether the Connection header lists the option (lower case). Its value is a comma-separated list
// ("keep-alive, close" asks for the close), and lines repeated in any case of the name all count.
bool hasConnectionOption(const Http::Headers& headers, const String& option) {
    for (const auto& item : headers) {
        if (item.first.toLower() != "connection")
            continue;
        String token;
        for (const String::Char c : item.second.str() + U",") {
            if (c != U',' && c != U'\r' && c != U'\n') {
                token += c;
                continue;
            }
            if (token.trim().toLower() == option)
                return true;
            token.clear();
        }
    }
    return false;
}

}  // namespace

void Http::ResponseHead::reset() {
    version.clear();
    // -1 marks a failed response until a parsed head replaces it.
    status = -1;
    reason.clear();
    headers.clear();
}

void Http::Response::reset() {
    ResponseHead::reset();
    body.clear();
}

// A missing header and one with an empty value both give an empty string; hasHeader() tells them
// apart.
String Http::header(const Headers& headers, const String& name) {
    const String* value = findHeader(headers, name);
    return value ? *value : String();
}

bool Http::hasHeader(const Headers& headers, const String& name) {
    return findHeader(headers, name) != nullptr;
}

bool Http::isChunked(const Headers& headers) {
    return header(headers, "transfer-encoding").toLower().contains("chunked");
}

bool Http::isKeepAlive(const String& version, const Headers& headers) {
    if (hasConnectionOption(headers, "close"))
        return false;
    return !isHttp10(version) || hasConnectionOption(headers, "keep-alive");
}

bool Http::keepsConnection(const String& requestMethod, const ResponseHead& head) {
    const BodyKind kind = responseFraming(requestMethod, head).kind;
    return kind != BodyKind::UntilClose && kind != BodyKind::Error && isKeepAlive(head.version, head.headers);
}

bool Http::checkRequestHead(const RequestHead& head) {
    // HEAD passes whatever its length headers say, since HttpClientSession sends no body after it.
    if (isHeadMethod(head.method))
        return true;
    if (!hasHeader(head.headers, "content-length"))
        return true;
    if (isChunked(head.headers))
        return false;
    int length = 0;
    return readDecimal(header(head.headers, "content-length"), length);
}

// Makes headers and body agree before sending. A length already present must match, so "5" with a
// body of 6 bytes is refused, and a non-empty body with neither framing header gets a
// Content-Length. A chunked body needs none, as its last chunk marks the end.
bool Http::prepareFixedBody(Headers& headers, const Binary& body, int bodyLimit) {
    const bool chunked = isChunked(headers);
    const bool hasLength = hasHeader(headers, "content-length");
    if ((hasLength && chunked) || body.length() > bodyLimit)
        return false;
    if (chunked)
        return true;
    if (hasLength) {
        int length = 0;
        return readDecimal(header(headers, "content-length"), length) && length == body.length();
    }
    if (!body.isEmpty())
        headers.set("Content-Length", jx::core::Int32::format(body.length()));
    return true;
}

Http::Framing Http::responseFraming(const String& requestMethod, const ResponseHead& head) {
    if (isHeadMethod(requestMethod) || head.status == 204 || head.status == 304)
        return {BodyKind::None, 0};
    // An interim answer is taken as the whole answer.
    if (head.status >= 100 && head.status <= 199)
        return {BodyKind::None, 0};
    const bool chunked = isChunked(head.headers);
    const bool hasLength = hasHeader(head.headers, "content-length");
    // Both at once is how a body is smuggled past one of two readers; neither can be trusted.
    if (hasLength && chunked)
        return {BodyKind::Error, 0};
    if (chunked)
        return {BodyKind::Chunked, 0};
    if (hasLength) {
        int length = 0;
        if (!readDecimal(header(head.headers, "content-length"), length))
            return {BodyKind::Error, 0};
        return length == 0 ? Framing{BodyKind::None, 0} : Framing{BodyKind::Fixed, length};
    }
    // Without a length the body runs until the server closes, whatever the version or Connection says:
    // read as empty, a server's whole answer would be left on the connection as the next one's.
    return {BodyKind::UntilClose, 0};
}

// Takes digits and nothing else: "+5" and " 5" are refused. On failure value is left untouched.
bool Http::readDecimal(const String& text, int& value) {
    if (text.isEmpty())
        return false;
    long long v = 0;
    for (const String::Char c : text.str()) {
        if (c < U'0' || c > U'9')
            return false;
        v = v * 10 + (c - U'0');
        // Checked after each digit, so v cannot overflow however long the text is: 2147483647
        // passes and 2147483648 is refused.
        if (v > INT_MAX)
            return false;
    }
    value = static_cast<int>(v);
    return true;
}

bool Http::splitHostPort(const String& hostPort, bool https, String& host, int& port) {
    const int colon = hostPort.indexOf(U':');
    if (colon < 0) {
        host = hostPort;
        port = https ? kHttpsPort : kHttpPort;
        return true;
    }
    host = hostPort.left(colon);
    return readDecimal(hostPort.substring(colon + 1), port) && port >= 1 && port <= kMaxPort;
}

}  // namespace jx::web
