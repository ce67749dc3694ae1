/*
 * Checks the requests a web client builds and what it keeps from the answers. Tests script an
 * answer, send a request, and compare the recorded request, the last response, the current URL or
 * the cookie jar. Tables cover the methods, the status codes and the hosts a cookie goes to.
 * Cookies taken from one answer go into the jar and show up in later requests, so the order of
 * scripted answers and calls matters in those tests.
 */
#include "jx/util/WebClient.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "FakeHttpAccess.h"

namespace {

using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::String;
using jx::net::URL;
using jx::test::FakeHttpAccess;
using jx::util::CookieJar;
using jx::util::HttpContent;
using jx::util::WebClient;

// Turns the headers into standard types, so that GoogleTest can compare them as a whole and print
// them when they differ.
std::map<std::string, std::string> plain(const Dictionary<String>& headers) {
    std::map<std::string, std::string> out;
    for (const auto& h : headers)
        out[h.first.utf8()] = h.second.utf8();
    return out;
}

// The body is exactly 7 bytes long, which the Content-Length check in the method test relies on.
const HttpContent kJson("application/json", Binary("{\"a\":1}"));

// The client keeps the address of the access, which is therefore declared first and destroyed
// last.
class WebClientTest : public ::testing::Test {
  protected:
    bool get(const char* url) { return web.request("GET", URL(url), {}, HttpContent(), true); }
    // Gives an empty text when no cookie applied, because the header is sent with an empty value
    // then.
    std::string sentCookie() { return access.last().request.headers["Cookie"].utf8(); }

    FakeHttpAccess access;
    WebClient web{&access};
};

TEST_F(WebClientTest, GetSendsTheStandardHeadSet) {
    access.answer(200);
    web.setUserAgent("kit/1.0");
    // The URL carries a port, a query and a fragment. The port must go into Host and the query
    // into the target, while "#top" is not sent.
    ASSERT_TRUE(
        web.request("GET", URL("http://example.com:8080/a/b?x=1#top"), {{"X-Trace", "7"}}, kJson, true));

    const auto& got = access.last();
    EXPECT_FALSE(got.https);
    EXPECT_EQ(got.request.method.utf8(), "GET");
    EXPECT_EQ(got.request.target.utf8(), "/a/b?x=1");
    EXPECT_EQ(got.request.version.utf8(), "HTTP/1.1");
    const std::map<std::string, std::string> expected = {{"Host", "example.com:8080"},
                                                         {"Accept", "*/*"},
                                                         {"Accept-Language", "zh-cn"},
                                                         {"Cache-Control", "no-cache"},
                                                         {"Cookie", ""},
                                                         {"Connection", "Keep-Alive"},
                                                         {"X-Trace", "7"},
                                                         {"User-Agent", "kit/1.0"}};
    // Compares the full set, so a header added by mistake fails the test as well as a missing one.
    EXPECT_EQ(plain(got.request.headers), expected);
    EXPECT_TRUE(got.request.body.isEmpty());  // a GET never carries the content
}

TEST_F(WebClientTest, EmptyPathIsSlashAndHttpsFollowsTheScheme) {
    access.answer(200);
    // The upper-case scheme must still be recognised as https.
    ASSERT_TRUE(get("HTTPS://api.example.test"));
    EXPECT_EQ(access.last().request.target.utf8(), "/");
    EXPECT_TRUE(access.last().https);
}

// What one method is expected to send. PUT sends a body but no Origin, so the two flags are needed
// separately.
struct MethodRow {
    const char* method;
    bool sendsBody;
    bool sendsOrigin;
};

void PrintTo(const MethodRow& row, std::ostream* os) {
    *os << row.method;
}

class WebClientMethodTest : public WebClientTest, public ::testing::WithParamInterface<MethodRow> {};

TEST_P(WebClientMethodTest, OnlyPostAndPutCarryTheContent) {
    const MethodRow& row = GetParam();
    access.answer(200);
    web.setReferrer(URL("https://portal.test:444/page?q=1"));
    ASSERT_TRUE(web.request(row.method, URL("http://h/x"), {}, kJson, true));

    const auto& request = access.last().request;
    EXPECT_EQ(request.headers["Referer"].utf8(), "https://portal.test:444/page?q=1");
    EXPECT_EQ(request.headers.contains("Origin"), row.sendsOrigin);
    if (row.sendsOrigin) {
        EXPECT_EQ(request.headers["Origin"].utf8(), "https://portal.test:444");
    }
    if (row.sendsBody) {
        EXPECT_EQ(request.headers["Content-Type"].utf8(), "application/json");
        EXPECT_EQ(request.headers["Content-Length"].utf8(), "7");
        EXPECT_EQ(request.body, kJson.body());
    } else {
        // Without a body its headers must be missing too, although content was passed in.
        EXPECT_FALSE(request.headers.contains("Content-Type"));
        EXPECT_FALSE(request.headers.contains("Content-Length"));
        EXPECT_TRUE(request.body.isEmpty());
    }
}

// The row "post" gets neither body nor Origin.
INSTANTIATE_TEST_SUITE_P(Rows, WebClientMethodTest,
                         ::testing::Values(MethodRow{"POST", true, true}, MethodRow{"PUT", true, false},
                                           MethodRow{"GET", false, false}, MethodRow{"DELETE", false, false},
                                           // The method is compared exactly.
                                           MethodRow{"post", false, false}),
                         [](const ::testing::TestParamInfo<MethodRow>& info) {
                             // Keeps the test names of the "POST" and "post" rows apart by more
                             // than letter case.
                             return std::string(info.param.method) == "post" ? std::string("lowerpost")
                                                                             : std::string(info.param.method);
                         });

// The caller's Accept wins over the standard one, but the caller's Content-Type gives way to the
// type of the content sent.
TEST_F(WebClientTest, ExtraHeadersReplaceStandardOnesButNotTheContentHeaders) {
    access.answer(200);
    ASSERT_TRUE(web.request("POST", URL("http://h/x"),
                            {{"Accept", "application/json"}, {"Content-Type", "text/plain"}}, kJson, true));
    EXPECT_EQ(access.last().request.headers["Accept"].utf8(), "application/json");
    EXPECT_EQ(access.last().request.headers["Content-Type"].utf8(), "application/json");
}

// The fields come out in key order, a before b, whatever order they were given in. A space becomes
// %20, not a plus sign.
TEST_F(WebClientTest, FormContentIsAnEncodedQuery) {
    const HttpContent form = HttpContent::form({{"b", "2"}, {"a", "x y"}});
    EXPECT_EQ(form.type().utf8(), "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_EQ(form.body().toStdString(), "a=x%20y&b=2");
}

// The rows include 199 and 299 to mark the edges of the accepted range. No 3xx row is here, since
// the redirect tests cover those.
struct StatusRow {
    int status;
    bool ok;
};

void PrintTo(const StatusRow& row, std::ostream* os) {
    *os << row.status;
}

class WebClientStatusTest : public WebClientTest, public ::testing::WithParamInterface<StatusRow> {};

// Status, reason and body are kept for failing answers too, so a caller can still read why the
// request failed. The current URL moves only on success.
TEST_P(WebClientStatusTest, OnlyTwoHundredsSucceedAndBecomeCurrent) {
    const StatusRow& row = GetParam();
    access.answer(row.status, "Reason", {}, "body");
    EXPECT_EQ(get("http://h/page"), row.ok);
    EXPECT_EQ(web.lastResponse().status, row.status);
    EXPECT_EQ(web.lastResponse().reason.utf8(), "Reason");
    EXPECT_EQ(web.lastResponse().body.toStdString(), "body");
    // Compares two truth values: a failed request must leave the current URL different from the
    // one asked for.
    EXPECT_EQ(web.currentUrl() == URL("http://h/page"), row.ok);
}

INSTANTIATE_TEST_SUITE_P(Rows, WebClientStatusTest,
                         ::testing::Values(StatusRow{200, true}, StatusRow{204, true}, StatusRow{299, true},
                                           StatusRow{199, false}, StatusRow{400, false},
                                           StatusRow{404, false}, StatusRow{500, false}),
                         [](const ::testing::TestParamInfo<StatusRow>& info) {
                             return std::to_string(info.param.status);
                         });

TEST_F(WebClientTest, NoAnswerFailsWithWhatTheAccessKnows) {
    access.answer(200);
    ASSERT_TRUE(get("http://h/first"));
    access.fail("无法连接");
    // Fails without any status line, so -1 stands in for the status and the text from the access
    // becomes the reason.
    EXPECT_FALSE(get("http://h/second"));
    EXPECT_EQ(web.lastResponse().status, -1);
    EXPECT_EQ(web.lastResponse().reason.utf8(), "无法连接");
    // Still the first page, as a failed request must not move it.
    EXPECT_EQ(web.currentUrl(), URL("http://h/first"));
}

// A client without an access reports failure from request and must not use the null pointer.
TEST(WebClientWithoutAccessTest, Fails) {
    WebClient web(nullptr);
    EXPECT_FALSE(web.request("GET", URL("http://h/"), {}, HttpContent(), true));
}

TEST_F(WebClientTest, CookiesWithoutDomainBelongToTheHostAndItsSubdomains) {
    // One header value holds two cookies, separated by CR LF.
    access.answer(200, "OK", {{"Set-Cookie", "sid=abc; Path=/; HttpOnly\r\nlang=zh"}});
    ASSERT_TRUE(get("http://example.com:8080/app/login"));
    // The missing domain is filled in from the host without its port. The missing path is filled
    // in from the request path, so lang gets /app/login while sid keeps its own "/".
    EXPECT_EQ(web.cookieJar()->toText().utf8(),
              "sid=abc; domain=example.com; path=/\r\n"
              "lang=zh; domain=example.com; path=/app/login\r\n");

    // Each row gives a URL and the Cookie header it must get. lang goes to /other as well, so its
    // path does not limit where it is sent, and neither does the port. badexample.com ends in the
    // same letters but is no subdomain, so it gets nothing.
    const struct {
        const char* url;
        const char* cookie;
    } rows[] = {{"http://example.com:8080/other", "sid=abc; lang=zh"},
                {"http://example.com/", "sid=abc; lang=zh"},
                {"http://api.example.com/", "sid=abc; lang=zh"},
                {"http://badexample.com/", ""},
                {"http://example.org/", ""}};
    for (const auto& row : rows) {
        // Every request uses up one scripted answer, so each row needs its own.
        access.answer(200);
        ASSERT_TRUE(get(row.url));
        EXPECT_EQ(sentCookie(), row.cookie) << row.url;
    }
}

TEST_F(WebClientTest, CookieWithLeadingDotDomainMatchesBareHostOnly) {
    // Set by a subdomain for its parent domain. The rows show it going to the bare host and to
    // deeper subdomains, but not to a name that merely ends the same way.
    access.answer(200, "OK", {{"Set-Cookie", "sid=1; domain=.example.com"}});
    ASSERT_TRUE(get("http://login.example.com/"));
    const struct {
        const char* url;
        const char* cookie;
    } rows[] = {{"http://example.com/", "sid=1"},
                {"http://a.b.example.com/", "sid=1"},
                {"http://notexample.com/", ""}};
    for (const auto& row : rows) {
        access.answer(200);
        ASSERT_TRUE(get(row.url));
        EXPECT_EQ(sentCookie(), row.cookie) << row.url;
    }
}

// The first request sends no cookie, the second sends sid=1 and receives sid=2, and the third must
// send only the new value.
TEST_F(WebClientTest, ANewValueReplacesTheCookie) {
    access.answer(200, "OK", {{"Set-Cookie", "sid=1"}});
    access.answer(200, "OK", {{"Set-Cookie", "sid=2"}});
    access.answer(200);
    ASSERT_TRUE(get("http://h/"));
    ASSERT_TRUE(get("http://h/"));
    ASSERT_TRUE(get("http://h/"));
    EXPECT_EQ(sentCookie(), "sid=2");
}

TEST_F(WebClientTest, BorrowedJarIsUsedUntilReleased) {
    CookieJar shared(String("sid=shared; domain=h; path=/"));
    // The jar is borrowed, not copied: the cookie from the next answer is read back from shared
    // itself. It is a local that ends before the fixture's client does, so it has to outlast its
    // use there.
    web.setCookieJar(&shared);
    access.answer(200, "OK", {{"Set-Cookie", "lang=zh"}});
    ASSERT_TRUE(get("http://h/"));
    EXPECT_EQ(sentCookie(), "sid=shared");
    EXPECT_EQ(shared.get("h", "lang").utf8(), "zh");

    // Null returns the client to its own jar. That one is still empty, because lang was stored in
    // the borrowed jar.
    web.setCookieJar(nullptr);
    access.answer(200);
    ASSERT_TRUE(get("http://h/"));
    EXPECT_EQ(sentCookie(), "");
}

}  // namespace
