/*
 * Checks how a web client follows redirects: what is carried to the next hop, when it stops, and
 * how the time limits are shared out. Each test scripts a chain of answers, sends one POST, and
 * looks at the requests the fake access received. An answer that is a redirect but is not followed
 * counts as success. The timing tests move a test clock instead of waiting.
 */
#include <gtest/gtest.h>

#include <string>

#include "FakeHttpAccess.h"
#include "jx/core/Timer.h"
#include "jx/util/WebClient.h"

namespace {

using jx::core::Binary;
using jx::core::Timer;
using jx::net::URL;
using jx::test::FakeHttpAccess;
using jx::util::HttpContent;
using jx::util::WebClient;

const HttpContent kBody("application/json", Binary("{\"x\":1}"));

class WebClientRedirectTest : public ::testing::Test {
  protected:
    // The clock is shared by all tests, so an advance made in one must not reach the next.
    void TearDown() override { Timer::resetTestClock(); }

    // True means that the last answer was accepted, which includes a redirect that was not
    // followed.
    bool post(const char* url, bool follow = true) {
        return web.request("POST", URL(url), {}, kBody, follow);
    }
    void redirect(const char* location, const char* header = "Location") {
        access.answer(302, "Found", {{header, location}});
    }

    FakeHttpAccess access;
    WebClient web{&access};
};

// The request stays a POST with its body after a 302, and the port 8443 is kept in both the Host
// header and the new URL.
TEST_F(WebClientRedirectTest, PathLocationKeepsSchemeHostMethodAndBody) {
    redirect("/next?step=2");
    access.answer(200);
    ASSERT_TRUE(post("https://api.test:8443/start"));

    ASSERT_EQ(access.received().size(), 2u);
    const auto& hop = access.received()[1];
    EXPECT_TRUE(hop.https);
    EXPECT_EQ(hop.request.method.utf8(), "POST");
    EXPECT_EQ(hop.request.target.utf8(), "/next?step=2");
    EXPECT_EQ(hop.request.headers["Host"].utf8(), "api.test:8443");
    EXPECT_EQ(hop.request.body, kBody.body());
    EXPECT_EQ(web.currentUrl(), URL("https://api.test:8443/next?step=2"));
}

TEST_F(WebClientRedirectTest, FullLocationMayChangeSchemeAndHost) {
    // The header name is given in lower case and the scheme drops from https to http. Both must be
    // accepted.
    redirect("http://other.test/landing", "location");  // the lower-case name is read too
    access.answer(200);
    ASSERT_TRUE(post("https://api.test/start"));
    const auto& hop = access.last();
    EXPECT_FALSE(hop.https);
    EXPECT_EQ(hop.request.headers["Host"].utf8(), "other.test");
    EXPECT_EQ(hop.request.target.utf8(), "/landing");
}

TEST_F(WebClientRedirectTest, CookiesSetOnARedirectGoWithTheNextHop) {
    access.answer(302, "Found", {{"Location", "/home"}, {"Set-Cookie", "sid=9"}});
    access.answer(200);
    ASSERT_TRUE(post("http://h/login"));
    EXPECT_EQ(access.last().request.headers["Cookie"].utf8(), "sid=9");
}

// Scripts 21 redirects. The first request and twenty followed hops use them all, and the last 302
// becomes the answer, so post still returns true.
TEST_F(WebClientRedirectTest, ChainStopsTwentyHopsDeepWithTheRedirectAsAnswer) {
    for (int i = 0; i < 21; ++i)
        redirect("/again");
    EXPECT_TRUE(post("http://h/loop"));
    EXPECT_EQ(access.received().size(), 21u);  // the request and twenty redirects
    EXPECT_EQ(web.lastResponse().status, 302);
    EXPECT_TRUE(access.scriptDone());

    // The depth is back to 0: a new request gets twenty hops again and a fresh deadline.
    redirect("/again");
    access.answer(200);
    EXPECT_TRUE(post("http://h/loop"));
}

TEST_F(WebClientRedirectTest, RedirectIsTheAnswerWhenNotFollowedOrWithoutLocation) {
    redirect("/next");
    EXPECT_TRUE(post("http://h/a", false));
    // A redirect status without a Location has nowhere to go, so it is returned as it is, even
    // with following on.
    access.answer(301, "Moved");
    EXPECT_TRUE(post("http://h/a"));
    EXPECT_EQ(access.received().size(), 2u);
    EXPECT_EQ(web.lastResponse().status, 301);
}

// The result is that of the last hop: the 404 decides, not the redirect before it.
TEST_F(WebClientRedirectTest, FailureAfterARedirectFailsTheRequest) {
    redirect("/next");
    access.answer(404, "Not Found");
    EXPECT_FALSE(post("http://h/a"));
    EXPECT_EQ(web.lastResponse().status, 404);
}

// Each hop gets the smaller of the request timeout and the overall time left. The first gets
// min(20000, 45000) = 20000. The clock then moves on by 30000, which leaves 15000 for the second.
TEST_F(WebClientRedirectTest, EachHopGetsWhatIsLeftOfTheOverallTimeAtMost) {
    web.setRequestTimeout(20000);
    web.setOverallTimeout(45000);
    // Runs before each answer, so each hop appears to take 30 seconds.
    access.beforeAnswer = [] { Timer::advanceTestClock(30000); };
    redirect("/b");
    redirect("/c");
    EXPECT_FALSE(post("http://h/a"));

    // The third hop would start 60 s in: it is not sent.
    ASSERT_EQ(access.received().size(), 2u);
    EXPECT_EQ(access.received()[0].timeoutMs, 20000);
    EXPECT_LE(access.received()[1].timeoutMs, 15000);
    // Leaves a second of slack for real time that passes during the test.
    EXPECT_GT(access.received()[1].timeoutMs, 14000);
    // Status -1 stands for no answer: the earlier redirect is not left behind as the last
    // response.
    EXPECT_EQ(web.lastResponse().status, -1);

    // A new top-level request starts a new deadline.
    access.beforeAnswer = nullptr;
    access.answer(200);
    EXPECT_TRUE(post("http://h/a"));
}

TEST_F(WebClientRedirectTest, OverallTimeShorterThanTheRequestTimeBoundsTheFirstHop) {
    web.setRequestTimeout(20000);
    web.setOverallTimeout(5000);
    access.answer(200);
    ASSERT_TRUE(post("http://h/a"));
    // min(20000, 5000) = 5000, less the little real time already used.
    EXPECT_LE(access.last().timeoutMs, 5000);
    EXPECT_GT(access.last().timeoutMs, 4000);
}

}  // namespace
