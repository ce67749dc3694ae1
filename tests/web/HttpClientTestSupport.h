#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HttpTestServer.h"
#include "async/AsyncTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/StaticNameLookup.h"
#include "jx/core/Array.h"
#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "jx/web/DirectHttpClient.h"
#include "jx/web/Http.h"

namespace jx::web::test {

inline const jx::net::IpAddress kLoopback(0x7F000001u);
// Other loopback addresses: nothing listens there, so a connect is refused at once.
inline const jx::net::IpAddress kRefusing2(0x7F000002u);
inline const jx::net::IpAddress kRefusing3(0x7F000003u);

inline Http::Request makeRequest(const char* method, const char* target) {
    Http::Request request;
    request.method = method;
    request.target = target;
    request.version = "HTTP/1.1";
    return request;
}

inline std::string bodyText(const Http::Response& response) {
    return response.body.toStdString();
}

// What a request through the client ended with.
struct Outcome {
    int calls = 0;
    Http::Response response;
};

// A reactor, a lookup that knows "service" as 127.0.0.1, and a client on them. The test clock is put
// back after every test; the client is cancelled and the reactor driven to idle before they go.
class DirectHttpClientFixture : public jx::async::test::TestClockTest {
  protected:
    static constexpr int kKeepAliveMs = 120000;
    static constexpr int kTimeoutMs = 5000;

    void SetUp() override {
        lookup.set("service", jx::core::Array<jx::net::IpAddress>{kLoopback});
        makeClient(kKeepAliveMs, 0);
    }

    void TearDown() override {
        client->cancel();
        EXPECT_TRUE(jx::async::test::runUntil(reactor, [&] { return client->idle(); }));
        client.reset();
        EXPECT_TRUE(jx::async::test::runToIdle(reactor));
        TestClockTest::TearDown();
    }

    void makeClient(int keepAliveMs, int bodyLimit,
                    const jx::core::String& trustAnchorFile = jx::core::String()) {
        client =
            std::make_unique<DirectHttpClient>(&reactor, &lookup, keepAliveMs, bodyLimit, trustAnchorFile);
    }

    static jx::core::String serviceAt(const HttpTestServer& server) {
        return jx::core::String(("service:" + std::to_string(server.port())).c_str());
    }

    // Starts a request; the outcome fills in when the callback runs.
    std::shared_ptr<Outcome> start(const jx::core::String& hostPort, const Http::Request& request,
                                   int timeoutMs = kTimeoutMs, bool https = false) {
        auto outcome = std::make_shared<Outcome>();
        client->request(
            hostPort, https, request,
            [outcome](Http::Response& response) {
                ++outcome->calls;
                outcome->response = response;
            },
            timeoutMs);
        return outcome;
    }

    // Drives the reactor until the callback has run and nothing is left in flight.
    Outcome finish(const std::shared_ptr<Outcome>& outcome) {
        EXPECT_TRUE(jx::async::test::runUntil(
            reactor, [&] { return outcome->calls > 0; }, 10000));
        EXPECT_TRUE(jx::async::test::runToIdle(reactor));
        EXPECT_TRUE(client->idle());
        return *outcome;
    }

    Outcome fetch(const jx::core::String& hostPort, const Http::Request& request,
                  int timeoutMs = kTimeoutMs) {
        return finish(start(hostPort, request, timeoutMs));
    }

    jx::async::SocketReactor reactor{10};
    jx::async::StaticNameLookup lookup{&reactor};
    std::unique_ptr<DirectHttpClient> client;
};

}  // namespace jx::web::test
