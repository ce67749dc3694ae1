// Set-Cookie lines and redirect locations from a web server, through the web client into its cookie
// jar: redirects stay bounded, the jar's text form reads back to the same text, and the cookies it
// sends are the ones that match the host.

#include <string>

#include "FuzzSupport.h"
#include "ScriptedHttpAccess.h"
#include "jx/core/Strings.h"
#include "jx/util/WebClient.h"

namespace {

using jx::core::String;
using jx::net::URL;
using jx::util::CookieJar;

// Up to 20 redirects are followed, after the first request.
constexpr int kMaxRequestsPerCall = 21;

bool answer(FuzzedDataProvider& in, jx::net::HttpResponse& response) {
    static const int kStatuses[] = {200, 204, 301, 302, 303, 307, 308, 404, 500};
    response.version = "HTTP/1.1";
    response.status = in.ConsumeBool() ? in.PickValueInArray(kStatuses) : in.ConsumeIntegralInRange(-1, 999);
    response.reason = "R";
    String cookies;
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        if (!cookies.isEmpty())
            cookies.append("\r\n");
        cookies.append(fuzz::takeText(in, 128));
    }
    if (!cookies.isEmpty())
        response.headers.set("Set-Cookie", cookies);
    if (in.ConsumeBool()) {
        const bool capital = in.ConsumeBool();
        response.headers.set(capital ? "Location" : "location", fuzz::takeText(in, 128));
    }
    return response.status >= 0;  // -1: nothing arrived
}

void checkJar(const CookieJar& jar, const URL& url) {
    const String text = jar.toText();
    const String again = CookieJar(text).toText();
    FUZZ_CHECK(CookieJar(again).toText() == again);

    String host = url.host();
    if (host.lastIndexOf(U':') >= 0)
        host = host.left(host.lastIndexOf(U':'));
    for (const auto& cookie : jar.matching(host))
        FUZZ_CHECK(CookieJar::domainMatches(host, cookie.domain));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    int requests = 0;
    fuzz::ScriptedHttpAccess access([&](const jx::net::HttpRequest&, jx::net::HttpResponse& response) {
        ++requests;
        return answer(in, response);
    });
    jx::util::WebClient web(&access);
    while (in.remaining_bytes() > 0) {
        const URL url(in.ConsumeBool() ? String("http://api.example.com:8080/app") : fuzz::takeText(in, 96));
        const bool post = in.ConsumeBool();
        const bool follow = in.ConsumeBool();
        requests = 0;
        web.request(post ? "POST" : "GET", url, {}, jx::util::HttpContent(), follow);
        FUZZ_CHECK(requests <= kMaxRequestsPerCall);
        checkJar(*web.cookieJar(), url);
    }
    return 0;
}
