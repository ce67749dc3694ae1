/*
 * Runs one HTTP client against a scripted local server and checks when a request opens a
 * connection, reuses the kept one, is tried again or fails. A test lists the server's replies in
 * order, then calls fetch, or start followed by finish when something has to happen in between.
 * The connection number recorded with each request the server read then shows which path the
 * client took. A failure appears as status -1, delivered by exactly one callback. Keep-alive
 * windows and deadlines are crossed by moving the test clock, while sockets and the reactor really
 * run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpClientTestSupport.h"
#include "HttpTestServer.h"
#include "jx/async/INameLookup.h"
#include "jx/core/Timer.h"

namespace {

using jx::core::Array;
using jx::core::String;
using jx::net::IpAddress;
using jx::web::Http;
using jx::web::test::bodyText;
using jx::web::test::closeWithoutAnswer;
using jx::web::test::HttpTestServer;
using jx::web::test::kLoopback;
using jx::web::test::kRefusing2;
using jx::web::test::kRefusing3;
using jx::web::test::makeRequest;
using jx::web::test::noAnswer;
using jx::web::test::Outcome;
using jx::web::test::Reply;

// The declared length matches the two bytes of the body, so the client can tell where the answer
// ends without the server closing the connection. The reuse tests depend on that.
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The empty list means the bytes are not cut into pieces, and false means the server leaves the
// connection open afterwards.
Reply answer() {
    return Reply{kAnswer, {}, false};
}

// Which connection each request the server read came over.
std::vector<int> connectionsOf(const HttpTestServer& server) {
    // Connections count from 1 in the order the server sees them: {1, 1} is reuse and {1, 2} is a
    // new connection. One that carried no complete request does not appear here, so tests that
    // care about those check server.connections() as well.
    std::vector<int> out;
    for (const auto& request : server.requests())
        out.push_back(request.connection);
    return out;
}

class DirectHttpClientConnectionTest : public jx::web::test::DirectHttpClientFixture {
  protected:
    // Builds "host:port" for a host name other than the fixture's, with the port the server really
    // got. Two names can thus lead to the same server.
    String at(const char* host, const HttpTestServer& server) {
        return String((std::string(host) + ":" + std::to_string(server.port())).c_str());
    }
};

TEST_F(DirectHttpClientConnectionTest, ReusesTheConnectionWithinTheKeepAliveWindow) {
    HttpTestServer server({answer(), answer()});
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/1")).response.status, 200);
    // One second short of the window, so the kept connection is still usable.
    jx::core::Timer::advanceTestClock(kKeepAliveMs - 1000);
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/2")).response.status, 200);
    EXPECT_EQ(connectionsOf(server), (std::vector<int>{1, 1}));
}

TEST_F(DirectHttpClientConnectionTest, ConnectsAgainAfterTheKeepAliveWindow) {
    HttpTestServer server({answer(), answer()});
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/1")).response.status, 200);
    // One millisecond past the window is already too late.
    jx::core::Timer::advanceTestClock(kKeepAliveMs + 1);
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/2")).response.status, 200);
    EXPECT_EQ(connectionsOf(server), (std::vector<int>{1, 2}));
}

TEST_F(DirectHttpClientConnectionTest, KeepsNothingWithoutAKeepAliveWindow) {
    // A window of zero turns keeping off. The second zero is the body limit; the two-byte answers
    // still pass, so it does not mean a limit of zero bytes.
    makeClient(0, 0);
    HttpTestServer server({answer(), answer()});
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/1")).response.status, 200);
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/2")).response.status, 200);
    EXPECT_EQ(connectionsOf(server), (std::vector<int>{1, 2}));
}

TEST_F(DirectHttpClientConnectionTest, ConnectionCloseMakesTheNextRequestConnectAgain) {
    // The server itself leaves the connection open here (the false), so it is the header alone
    // that must make the client give the connection up.
    HttpTestServer server(
        {Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", {}, false}, answer()});
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/1")).response.status, 200);
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/2")).response.status, 200);
    EXPECT_EQ(connectionsOf(server), (std::vector<int>{1, 2}));
}

TEST_F(DirectHttpClientConnectionTest, AnotherHostAndPortConnectsAgain) {
    // Both names resolve to the same address and the port is the same too, so only the name
    // differs. A new connection shows that the kept one is matched by name, not by resolved
    // address.
    lookup.set("other", Array<IpAddress>{kLoopback});
    HttpTestServer server({answer(), answer()});
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/1")).response.status, 200);
    EXPECT_EQ(fetch(at("other", server), makeRequest("GET", "/2")).response.status, 200);
    EXPECT_EQ(connectionsOf(server), (std::vector<int>{1, 2}));
}

// The server answers and then closes the connection the client keeps: the next request fails on it and
// goes once more over a new connection.
TEST_F(DirectHttpClientConnectionTest, RetriesOnceWhenTheServerClosedTheKeptConnection) {
    HttpTestServer server({Reply{kAnswer, {}, true}, answer()});
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/1")).response.status, 200);
    const Outcome second = fetch(serviceAt(server), makeRequest("GET", "/2"));
    // The failed attempt stays hidden from the caller: one callback, with the result of the retry.
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.response.status, 200);
    EXPECT_EQ(bodyText(second.response), "ok");
    EXPECT_EQ(connectionsOf(server), (std::vector<int>{1, 2}));
}

TEST_F(DirectHttpClientConnectionTest, TheRetryIsTheLastAttempt) {
    // Request /1 is answered on connection 1, which then closes. Request /2 fails there, goes over
    // connection 2 and is dropped without an answer. The third reply would turn a further attempt
    // into status 200, so -1 shows that there was none.
    HttpTestServer server({Reply{kAnswer, {}, true}, closeWithoutAnswer(), answer()});
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/1")).response.status, 200);
    const Outcome second = fetch(serviceAt(server), makeRequest("GET", "/2"));
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.response.status, -1);
    EXPECT_EQ(connectionsOf(server), (std::vector<int>{1, 2}));
    // Also catches a third connection that was opened but sent no request, which connectionsOf
    // would miss.
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(DirectHttpClientConnectionTest, AFailureOnANewConnectionIsNotRetried) {
    // The second reply is bait: if the client tried again it would get status 200. Only a request
    // sent over a kept connection earns a retry, because only there can the server have closed it
    // beforehand.
    HttpTestServer server({closeWithoutAnswer(), answer()});
    const Outcome outcome = fetch(serviceAt(server), makeRequest("GET", "/1"));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.response.status, -1);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(DirectHttpClientConnectionTest, TriesTheAddressesInOrderUntilOneAccepts) {
    lookup.set("service", Array<IpAddress>{kRefusing2, kRefusing3, kLoopback});
    HttpTestServer server({answer()});
    const Outcome outcome = fetch(serviceAt(server), makeRequest("GET", "/"));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.response.status, 200);
    // The two refused attempts do not reach this server, so only the last address counts.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(DirectHttpClientConnectionTest, FailsWhenNoAddressAccepts) {
    // Three ways to have nowhere to connect: addresses that all refuse, a name with an empty list,
    // and a name that was not put in the table. The port is valid each time, so the failure does
    // not come from reading it.
    lookup.set("service", Array<IpAddress>{kRefusing2, kRefusing3});
    lookup.set("empty", Array<IpAddress>());
    HttpTestServer server({answer()});
    for (const char* host : {"service", "empty", "unknown"}) {
        const Outcome outcome = fetch(at(host, server), makeRequest("GET", "/"));
        EXPECT_EQ(outcome.calls, 1) << host;
        EXPECT_EQ(outcome.response.status, -1) << host;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(DirectHttpClientConnectionTest, RefusesAPortThatIsNotAPortNumber) {
    HttpTestServer server({answer()});
    // Zero and 65536 lie just outside the range 1 to 65535. "8o" ends in a letter, so a parser
    // that stops at the first non-digit would wrongly take it as 8. The last two have no port text
    // at all.
    for (const char* hostPort : {"service:0", "service:65536", "service:-1", "service:8o", "service:", ""}) {
        const Outcome outcome = fetch(hostPort, makeRequest("GET", "/"));
        EXPECT_EQ(outcome.calls, 1) << hostPort;
        EXPECT_EQ(outcome.response.status, -1) << hostPort;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(DirectHttpClientConnectionTest, AddsAHostHeaderOnlyWhenTheRequestHasNone) {
    HttpTestServer server({answer(), answer()});
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/1")).response.status, 200);
    Http::Request own = makeRequest("GET", "/2");
    // The odd spelling checks that the search for an existing Host header ignores case; otherwise
    // a second one would be added.
    own.headers.set("hOST", "elsewhere");
    EXPECT_EQ(fetch(serviceAt(server), own).response.status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The whole head is compared, so any header the client added on its own, such as a length for
    // the missing body, would fail the test.
    EXPECT_EQ(requests[0].head,
              "GET /1 HTTP/1.1\r\nHost: service:" + std::to_string(server.port()) + "\r\n\r\n");
    EXPECT_EQ(requests[1].head, "GET /2 HTTP/1.1\r\nhOST: elsewhere\r\n\r\n");
}

TEST_F(DirectHttpClientConnectionTest, SendsARequestBodyWhole) {
    HttpTestServer server({answer(), answer()});
    Http::Request post = makeRequest("POST", "/upload");
    std::string large(200000, 'x');
    // Every seventh byte gets a letter that depends on its position: 'a' at 0, 'h' at 7, 'c' at
    // 28. In a body of nothing but 'x', a piece sent twice or out of order would go unnoticed.
    for (size_t i = 0; i < large.size(); i += 7)
        large[i] = static_cast<char>('a' + i % 26);
    post.body = jx::core::Binary(large);
    EXPECT_EQ(fetch(serviceAt(server), post).response.status, 200);

    Http::Request chunked = makeRequest("POST", "/chunked");
    chunked.headers.set("Transfer-Encoding", "chunked");
    chunked.body = jx::core::Binary(std::string("hello"));
    EXPECT_EQ(fetch(serviceAt(server), chunked).response.status, 200);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The leading line break ties the match to the start of a header line.
    EXPECT_NE(requests[0].head.find("\r\nContent-Length: 200000\r\n"), std::string::npos);
    EXPECT_EQ(requests[0].body, large);
    // The body was given as plain "hello". The server records it as it came over the wire, so this
    // shows the client adding the chunk size and the closing zero chunk itself.
    EXPECT_EQ(requests[1].body, "5\r\nhello\r\n0\r\n\r\n");
}

TEST_F(DirectHttpClientConnectionTest, TheCallbackMayStartTheNextRequest) {
    HttpTestServer server({answer(), answer()});
    std::shared_ptr<Outcome> second;
    int firstStatus = 0;
    client->request(
        serviceAt(server), false, makeRequest("GET", "/1"),
        [&](Http::Response& response) {
            firstStatus = response.status;
            // Works only if the client has finished the first exchange before it calls back. If it
            // still counted as busy, this request would fail, and if the connection were not yet
            // kept, it would go over a second one.
            second = start(serviceAt(server), makeRequest("GET", "/2"));
        },
        kTimeoutMs);
    ASSERT_TRUE(jx::async::test::runUntil(reactor, [&] { return second != nullptr; }));
    const Outcome done = finish(second);
    EXPECT_EQ(firstStatus, 200);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.response.status, 200);
    EXPECT_EQ(connectionsOf(server), (std::vector<int>{1, 1}));
}

TEST_F(DirectHttpClientConnectionTest, ARequestWhileBusyFailsAndTheFirstGoesOn) {
    HttpTestServer server({answer()});
    const auto first = start(serviceAt(server), makeRequest("GET", "/1"));
    // The second request is refused, not queued: it ends with -1 while the first is still under
    // way. Finishing it runs the reactor, so the first may advance meanwhile.
    const Outcome second = finish(start(serviceAt(server), makeRequest("GET", "/2")));
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.response.status, -1);
    const Outcome done = finish(first);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.response.status, 200);
}

// The deadline covers the wait for the answer; a minute passes on the test clock, not in real time.
TEST_F(DirectHttpClientConnectionTest, TheDeadlineEndsAWaitForTheAnswer) {
    HttpTestServer server({noAnswer()});
    const auto outcome = start(serviceAt(server), makeRequest("GET", "/"), 60000);
    // Waits until the server has read the request, so that the clock jump below falls in the wait
    // for the answer and not in the connect.
    ASSERT_TRUE(jx::async::test::runUntil(reactor, [&] { return server.requests().size() == 1; }));
    reactor.runOnce(20);
    EXPECT_EQ(outcome->calls, 0);
    // One millisecond past the 60000 given to start.
    jx::core::Timer::advanceTestClock(60001);
    const Outcome done = finish(outcome);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.response.status, -1);
}

TEST_F(DirectHttpClientConnectionTest, CancelDuringTheExchangeFailsTheRequestOnce) {
    HttpTestServer server({noAnswer(), answer()});
    const auto outcome = start(serviceAt(server), makeRequest("GET", "/1"));
    ASSERT_TRUE(jx::async::test::runUntil(reactor, [&] { return server.requests().size() == 1; }));
    client->cancel();
    const Outcome done = finish(outcome);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.response.status, -1);
    // The client must be usable again after a cancel, but over a new connection: the old one still
    // owes an answer to /1, which could be taken for the answer to /2.
    EXPECT_EQ(fetch(serviceAt(server), makeRequest("GET", "/2")).response.status, 200);
    EXPECT_EQ(connectionsOf(server), (std::vector<int>{1, 2}));
}

// Answers from the fixture's table, then runs `after` right behind the answer, in the same drain of
// the reactor's queue: the client has just started to connect and the reactor has not polled yet.
class LookupThen : public jx::async::INameLookup {
  public:
    LookupThen(jx::async::SocketReactor* reactor, jx::async::INameLookup* table, std::function<void()> after)
        : m_reactor(reactor), m_table(table), m_after(std::move(after)) {}

    void lookup(const String& host, const std::function<void(const Array<IpAddress>&)>& callback) override {
        // The callback is captured by value because the reference may be gone when the table
        // answers. The object itself is captured by pointer, so it must outlive every lookup it
        // has passed on.
        m_table->lookup(host, [this, callback](const Array<IpAddress>& addresses) {
            callback(addresses);
            m_reactor->post(m_after);
        });
    }

  private:
    // Neither pointer is owned; the reactor and the table must outlive this object.
    jx::async::SocketReactor* m_reactor;
    jx::async::INameLookup* m_table;
    // Posted after each answer, so it runs once per lookup, not once in all.
    std::function<void()> m_after;
};

// A late connect result that was not ignored would go on to the second address and send the request.
TEST_F(DirectHttpClientConnectionTest, CancelDuringTheConnectFailsTheRequestOnce) {
    lookup.set("service", Array<IpAddress>{kLoopback, kLoopback});
    HttpTestServer server({answer(), answer()});
    bool cancelled = false;
    LookupThen cancelling(&reactor, &lookup, [&] {
        client->cancel();
        cancelled = true;
    });
    client = std::make_unique<jx::web::DirectHttpClient>(&reactor, &cancelling, kKeepAliveMs, 0);
    const Outcome done = finish(start(serviceAt(server), makeRequest("GET", "/")));
    // Proves that the cancel really ran; without this check, a request that failed for another
    // reason would pass the test.
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.response.status, -1);
    EXPECT_TRUE(server.requests().empty());
    // The client was given a pointer to the local lookup, so it is replaced before that lookup
    // goes out of scope.
    makeClient(kKeepAliveMs, 0);
}

// Holds every lookup until the test answers it, as a lookup working on another thread would.
class HeldLookup : public jx::async::INameLookup {
  public:
    void lookup(const String&, const std::function<void(const Array<IpAddress>&)>& callback) override {
        // Stores a copy, since the parameter is only a reference, and returns without answering.
        // To the client the lookup stays open until the test calls the stored function.
        held.push_back(callback);
    }
    std::vector<std::function<void(const Array<IpAddress>&)>> held;
};

// The answer to a cancelled request's lookup still calls into the client: until it has come, the
// client is not idle and may not be destroyed.
TEST_F(DirectHttpClientConnectionTest, ACancelledRequestsLookupKeepsTheClientBusyUntilItAnswers) {
    HeldLookup held;
    client = std::make_unique<jx::web::DirectHttpClient>(&reactor, &held, kKeepAliveMs, 0);
    // The port only has to be a valid number so that the request gets as far as the lookup.
    // Nothing needs to listen on it.
    const auto outcome = start("service:1", makeRequest("GET", "/"));
    ASSERT_TRUE(jx::async::test::runUntil(reactor, [&] { return held.held.size() == 1; }));
    client->cancel();
    // Lets the cancelled request deliver its failure while the lookup is still open.
    ASSERT_TRUE(jx::async::test::runToIdle(reactor));
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(client->idle());
    // Called straight from the test, without a turn of the reactor, so the client must become idle
    // within this call.
    held.held[0](Array<IpAddress>{kLoopback});
    EXPECT_TRUE(client->idle());
    // The late answer carried a usable address. Another drain shows that it neither starts a
    // connect nor calls back a second time.
    EXPECT_TRUE(jx::async::test::runToIdle(reactor));
    EXPECT_EQ(outcome->calls, 1);
    // Replaces the client while the local lookup it points to still exists.
    makeClient(kKeepAliveMs, 0);
}

// A server that does not speak TLS fails the handshake: the request gets the failed response once, and
// no byte of it is sent.
TEST_F(DirectHttpClientConnectionTest, HttpsToAPlainServerFailsAtTheHandshake) {
    HttpTestServer server({answer()});
    // The last argument asks for TLS. The server has a good plain answer ready, so falling back to
    // plain HTTP would show up as status 200.
    const Outcome done = finish(start(serviceAt(server), makeRequest("GET", "/"), kTimeoutMs, true));
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.response.status, -1);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
