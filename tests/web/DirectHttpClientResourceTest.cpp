#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "HttpClientTestSupport.h"
#include "HttpTestServer.h"
#include "async/AsyncTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/StaticNameLookup.h"
#include "jx/web/DirectHttpClient.h"

namespace {

using jx::async::test::entries;
using jx::async::test::runToIdle;
using jx::async::test::runUntil;
using jx::web::test::HttpTestServer;
using jx::web::test::Reply;

// Waits, bounded, until the process holds exactly the descriptors it held before: the server closes
// its end of a connection only once it has seen the client's end go.
bool descriptorsBackTo(const std::set<std::string>& before, int limitMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (entries("/proc/self/fd") != before) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The client keeps its connection open after the answers; destroying it closes that connection, and
// nothing of the client is left: no descriptor, no thread.
TEST(DirectHttpClientResourceTest, NothingOutlivesTheClient) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    HttpTestServer server({Reply{answer, {}, false}, Reply{answer, {}, false}});
    const std::set<std::string> fdsBefore = entries("/proc/self/fd");
    const std::set<std::string> threadsBefore = jx::async::test::threadsNow();
    {
        jx::async::SocketReactor reactor(10);
        jx::async::StaticNameLookup lookup(&reactor);
        lookup.set("service", jx::core::Array<jx::net::IpAddress>{jx::web::test::kLoopback});
        auto client = std::make_unique<jx::web::DirectHttpClient>(&reactor, &lookup, 120000, 0);
        const jx::core::String hostPort(("service:" + std::to_string(server.port())).c_str());
        for (const char* target : {"/1", "/2"}) {
            int status = 0;
            client->request(
                hostPort, false, jx::web::test::makeRequest("GET", target),
                [&](jx::web::Http::Response& response) { status = response.status; }, 5000);
            ASSERT_TRUE(runUntil(reactor, [&] { return status != 0; }));
            EXPECT_EQ(status, 200);
        }
        ASSERT_TRUE(runToIdle(reactor));
        EXPECT_EQ(server.connections(), 1);
        EXPECT_GT(entries("/proc/self/fd").size(), fdsBefore.size());
        client.reset();
        EXPECT_TRUE(runToIdle(reactor));
    }
    EXPECT_TRUE(descriptorsBackTo(fdsBefore));
    EXPECT_TRUE(jx::async::test::threadsBackTo(threadsBefore));
}

}  // namespace
