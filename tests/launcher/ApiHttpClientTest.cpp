#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "async/AsyncTestSupport.h"
#include "jx/core/Array.h"
#include "jx/net/HttpRequest.h"
#include "jx/net/HttpResponse.h"
#include "jx/net/URL.h"
#include "tunnel_launcher/api/ApiAccess.h"
#include "tunnel_launcher/api/ApiClient.h"
#include "tunnel_launcher/api/ApiHttpClient.h"

namespace {

using jx::core::Array;
using jx::core::String;
using jx::net::HttpRequest;
using jx::net::HttpResponse;
using tunnel::test::HttpTestServer;
using tunnel::test::ReceivedRequest;
using tunnel::test::RecordingLog;
using tunnel::test::Reply;
using tunnel::test::RpcService;

Array<Array<String>> oneGroup(const char* entry) {
    return Array<Array<String>>{Array<String>{String(entry)}};
}

HttpRequest get(const std::string& target, const std::string& hostPort) {
    HttpRequest request;
    request.method = "GET";
    request.target = target.c_str();
    request.version = "HTTP/1.1";
    request.headers.set("Host", hostPort.c_str());
    return request;
}

// Waits, bounded, until the process holds exactly the descriptors it held before: the server closes
// its end of a connection only once it has seen the client's end go.
bool descriptorsBackTo(const std::set<std::string>& before) {
    return tunnel::test::waitFor([&] { return jx::async::test::entries("/proc/self/fd") == before; }, 3000);
}

// A service on a loopback port that answers the probes' pings and, on every other path, what the test
// scripts. The client's URL names a host that resolves nowhere: only the race finds the service.
class ApiHttpClientTest : public ::testing::Test {
  protected:
    static constexpr int kTimeoutMs = 5000;

    std::unique_ptr<tunnel::ApiHttpClient> makeClient(const Array<Array<String>>& groups) {
        return std::make_unique<tunnel::ApiHttpClient>(jx::net::URL(url), groups, "", &log, 120000);
    }

    std::string hostPort() const { return "api.invalid:" + std::to_string(server.port()); }

    std::vector<ReceivedRequest> apiRequests() const {
        std::vector<ReceivedRequest> out;
        for (const ReceivedRequest& request : server.requests()) {
            if (!tunnel::test::isPing(request))
                out.push_back(request);
        }
        return out;
    }

    RpcService service;
    // Set before the first request: the server calls it on its own thread.
    std::function<Reply(const ReceivedRequest&)> apiReply = [](const ReceivedRequest&) {
        return Reply{tunnel::test::httpReply(200, "OK", "ok", "X-Answer: yes\r\n"), {}, false};
    };
    HttpTestServer server{[this](const ReceivedRequest& request) {
        return tunnel::test::isPing(request) ? service.result(request) : apiReply(request);
    }};
    String url = tunnel::test::apiUrl("api.invalid", server.port());
    RecordingLog log;
};

TEST_F(ApiHttpClientTest, RequestsShareOneRaceAndOneConnection) {
    auto client = makeClient(oneGroup("127.0.0.1"));
    for (const char* target : {"/api/a", "/api/b"}) {
        HttpResponse response;
        ASSERT_TRUE(client->request(get(target, hostPort()), &response, false, kTimeoutMs)) << target;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.reason, "OK");
        EXPECT_EQ(response.headers["X-Answer"], "yes");
        EXPECT_EQ(response.body.toStdString(), "ok");
    }
    const std::vector<ReceivedRequest> requests = apiRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_EQ(log.count(R"(info \[Dns\] race group=0 winner=127\.\*\.\*\.1 ok)"), 1);
}

// Why a request got no answer, as the API client's callers read it.
struct FailureRow {
    const char* name;
    const char* groupEntry;
    bool closedPort;  // the request's Host names a port where nothing listens
    const char* reason;
};

void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

class ApiHttpClientFailureTest : public ApiHttpClientTest,
                                 public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ApiHttpClientFailureTest, FailedRequestSaysWhy) {
    auto client = makeClient(oneGroup(GetParam().groupEntry));
    const std::string host =
        GetParam().closedPort ? "api.invalid:" + std::to_string(tunnel::test::closedPort()) : hostPort();
    HttpResponse response;
    response.headers.set("Stale", "1");
    EXPECT_FALSE(client->request(get("/api/a", host), &response, false, kTimeoutMs));
    EXPECT_EQ(response.version, "HTTP/1.1");
    EXPECT_EQ(response.status, -1);
    EXPECT_EQ(response.reason, GetParam().reason);
    EXPECT_TRUE(response.headers.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ApiHttpClientFailureTest,
                         ::testing::Values(FailureRow{"NoGroupHasAUsableAddress", "127.0.0.2", false,
                                                      "无可用解析"},
                                           FailureRow{"NothingListensThere", "127.0.0.1", true, "无法连接"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request past its time-out is cancelled and its connection dropped; the next one goes through on a
// new connection.
TEST_F(ApiHttpClientTest, TimeOutCancelsTheRequest) {
    apiReply = [](const ReceivedRequest& request) {
        if (tunnel::test::requestTarget(request) == "/api/slow")
            return Reply{"", {}, false};
        return Reply{tunnel::test::httpReply(200, "OK", "ok"), {}, false};
    };
    auto client = makeClient(oneGroup("127.0.0.1"));
    HttpResponse response;
    // The race is run and the connection open before the slow request, which then goes out at once.
    ASSERT_TRUE(client->request(get("/api/fast", hostPort()), &response, false, kTimeoutMs));
    EXPECT_FALSE(client->request(get("/api/slow", hostPort()), &response, false, 300));
    EXPECT_EQ(response.status, -1);
    EXPECT_EQ(response.reason, "无法连接");

    ASSERT_TRUE(client->request(get("/api/fast", hostPort()), &response, false, kTimeoutMs));
    EXPECT_EQ(response.status, 200);
    const std::vector<ReceivedRequest> requests = apiRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(tunnel::test::requestTarget(requests[1]), "/api/slow");
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[1].connection, requests[2].connection);
}

// The whole chain with a cipher: the probe's ping and the call are enciphered both ways, and once the
// access is gone nothing of it is left: no thread, no descriptor.
TEST_F(ApiHttpClientTest, ApiAccessCarriesEncipheredCallsAndLeavesNothingBehind) {
    service = RpcService("tea(k)");
    std::string loginCall;
    apiReply = [&](const ReceivedRequest& request) {
        loginCall = service.callText(request);
        return service.result(request, "{\"session_id\":\"s-1\"}");
    };
    const std::set<std::string> fdsBefore = jx::async::test::entries("/proc/self/fd");
    const std::set<std::string> threadsBefore = jx::async::test::threadsNow();
    {
        tunnel::ApiAccess access(jx::net::URL(url), oneGroup("127.0.0.1"), "tea(k)", &log);
        tunnel::ApiClient api(&access, jx::net::URL(url), "");
        ASSERT_TRUE(api.clientLogin("token-1", "1.0")) << api.errorText().utf8();
        EXPECT_EQ(api.sessionId(), "s-1");
    }
    EXPECT_TRUE(descriptorsBackTo(fdsBefore));
    EXPECT_TRUE(jx::async::test::threadsBackTo(threadsBefore));

    EXPECT_NE(loginCall.find("\"client.login\""), std::string::npos) << loginCall;
    for (const ReceivedRequest& request : server.requests()) {
        EXPECT_EQ(tunnel::test::headerOf(request.head, "Content-Encoding"), "encrypt");
        EXPECT_EQ(request.body.find("jsonrpc"), std::string::npos);
    }
}

TEST_F(ApiHttpClientTest, DestroyedAfterATimeOutLeavesNothingBehind) {
    apiReply = [](const ReceivedRequest&) { return Reply{"", {}, false}; };
    const std::set<std::string> fdsBefore = jx::async::test::entries("/proc/self/fd");
    const std::set<std::string> threadsBefore = jx::async::test::threadsNow();
    {
        auto client = makeClient(oneGroup("127.0.0.1"));
        HttpResponse response;
        EXPECT_FALSE(client->request(get("/api/slow", hostPort()), &response, false, 300));
    }
    EXPECT_TRUE(descriptorsBackTo(fdsBefore));
    EXPECT_TRUE(jx::async::test::threadsBackTo(threadsBefore));
}

}  // namespace
