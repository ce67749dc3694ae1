// Stopping while the service does not answer: a keep-alive call in flight is cancelled, so the launcher
// goes (and with it protect_stop returns) without waiting out the call's time-out.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ApiTestSupport.h"
#include "LauncherTestSupport.h"
#include "jx/core/Timer.h"
#include "jx/net/SocketEventSelector.h"
#include "tunnel_launcher/TunnelLauncher.h"
#include "tunnel_launcher/api/ApiAccess.h"
#include "tunnel_launcher/api/ApiHttpClient.h"

namespace {

using jx::core::Array;
using jx::core::String;
using tunnel::test::ReceivedRequest;
using tunnel::test::Reply;

// Far below the call's own 15 s (and the 10 s the HTTP client may take to come to rest after it):
// an outcome, not a speed.
constexpr long long kStopBoundMs = 5000;

long long msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

Array<Array<String>> loopbackGroup() {
    return Array<Array<String>>{Array<String>{String("127.0.0.1")}};
}

bool calls(const tunnel::test::RpcService& service, const ReceivedRequest& request, const char* method) {
    return service.callText(request).find(std::string("\"") + method + "\"") != std::string::npos;
}

class LauncherStopTest : public ::testing::Test {
  protected:
    void TearDown() override { jx::core::Timer::resetTestClock(); }

    // Requests whose call names method.
    int seen(const char* method) const {
        int n = 0;
        for (const ReceivedRequest& request : server.requests())
            n += calls(service, request, method) ? 1 : 0;
        return n;
    }

    tunnel::test::RpcService service;
    // The account calls are answered; "client.get", the keep-alive, never is.
    tunnel::test::HttpTestServer server{[this](const ReceivedRequest& request) {
        if (calls(service, request, "client.create"))
            return service.result(request, R"({"token":"token-1"})");
        if (calls(service, request, "client.login"))
            return service.result(request, R"({"session_id":"s-1"})");
        if (calls(service, request, "target.list"))
            return service.result(request,
                                  R"({"items":[{"id":1,"forwards":[{"protocol":"udp","port":0}]}]})");
        if (calls(service, request, "client.get"))
            return Reply{"", {}, false};
        return service.result(request);  // the lookup's pings
    }};
    String url = tunnel::test::apiUrl("api.invalid", server.port());
    tunnel::test::RecordingLog log;
};

TEST_F(LauncherStopTest, AKeepAliveInFlightDoesNotHoldTheLauncher) {
    launchertest::TempDir dir;
    jx::net::SocketEventSelector selector(1000);
    tunnel::ApiSettings api;
    api.apiUrl = jx::net::URL(url);
    api.hostGroups = loopbackGroup();
    tunnel::LaunchSettings launch;
    launch.accessKey = "stop-key";
    launch.clientVersion = "1.0";
    auto launcher = std::make_unique<tunnel::TunnelLauncher>(
        &log, &selector, String((dir.path() + "/storage/stop.cfg").c_str()), api, launch,
        std::make_unique<tunnel::ApiAccess>(api.apiUrl, api.hostGroups, "", &log));
    ASSERT_TRUE(launcher->hasClients()) << launcher->errorText().utf8();

    jx::core::Timer::advanceTestClock(tunnel::AccountService::kKeepAliveMs);
    launcher->tick();
    ASSERT_TRUE(tunnel::test::waitFor([this] { return seen("client.get") == 1; }, 5000));

    const auto before = std::chrono::steady_clock::now();
    launcher.reset();
    EXPECT_LT(msSince(before), kStopBoundMs);
    EXPECT_EQ("info [Launcher] All Clients Removed.", log.lines().back());
}

// The mechanism below it: stop() from another thread ends the request under way, and later requests
// fail without reaching the service.
TEST_F(LauncherStopTest, StopEndsTheRequestUnderWayAndRefusesLaterOnes) {
    tunnel::ApiHttpClient client(jx::net::URL(url), loopbackGroup(), "", &log, 120000);
    jx::net::HttpRequest hanging;
    hanging.method = "POST";
    hanging.target = "/api/account";
    hanging.version = "HTTP/1.1";
    hanging.headers.set("Host", ("api.invalid:" + std::to_string(server.port())).c_str());
    hanging.body = jx::core::Binary(std::string(R"({"method":"client.get"})"));

    bool answered = true;
    std::thread caller([&] { answered = client.request(hanging, nullptr, false, 15000); });
    const bool arrived = tunnel::test::waitFor([this] { return seen("client.get") == 1; }, 5000);
    const auto before = std::chrono::steady_clock::now();
    client.stop();
    caller.join();
    ASSERT_TRUE(arrived);
    EXPECT_LT(msSince(before), kStopBoundMs);
    EXPECT_FALSE(answered);

    jx::net::HttpResponse response;
    EXPECT_FALSE(client.request(hanging, &response, false, 15000));
    EXPECT_EQ(-1, response.status);
    EXPECT_EQ(1, seen("client.get"));
}

}  // namespace
