/*
 * Checks whole request and response exchanges over a loopback connection: a request goes out as
 * one call, and the answer comes back as one response with its body collected. The fixture turns
 * the callbacks into plain return values by driving the reactor until they have run, while the raw
 * peer socket plays the server. Each test sends before it receives, and TearDown expects the
 * exchange to reach idle whatever the test left behind, including refused requests and cut
 * connections.
 */
#include "jx/web/HttpClientExchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "async/TcpTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Binary.h"
#include "jx/net/Socket.h"
#include "jx/web/Http.h"

namespace {

using jx::async::test::runToIdle;
using jx::async::test::runUntil;
using jx::core::Binary;
using jx::web::Http;
using jx::web::HttpClientExchange;

// An exchange over a real loopback connection whose other end the test writes and reads directly.
class HttpClientExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(jx::async::test::connectPair(reactor, socket, peer)); }

    // Runs after failed exchanges too, so disconnect has to bring the exchange to idle from those
    // states as well.
    void TearDown() override {
        exchange->disconnect(nullptr);
        EXPECT_TRUE(runToIdle(reactor));
        EXPECT_TRUE(exchange->idle());
    }

    void peerWrite(const std::string& bytes) {
        const Binary data(bytes);
        ASSERT_EQ(peer.send(data, 0, data.length()), data.length());
    }

    // Returns 1 when the request was sent and 0 when it was refused or failed; -1 means that the
    // callback never ran.
    int send(const Http::Request& request) {
        int result = -1;
        exchange->sendRequest(
            request, [&](bool ok) { result = ok ? 1 : 0; }, 5000);
        EXPECT_TRUE(runUntil(reactor, [&] { return result != -1; }));
        return result;
    }

    // Goes on to idle after the first callback, so that a second one would show up in the count.
    Http::Response receive() {
        Http::Response response;
        int calls = 0;
        exchange->recvResponse(
            [&](Http::Response& r) {
                response = r;
                ++calls;
            },
            5000);
        EXPECT_TRUE(runUntil(reactor, [&] { return calls > 0; }));
        EXPECT_TRUE(runToIdle(reactor));
        EXPECT_EQ(calls, 1);
        return response;
    }

    static Http::Request post(const std::string& body) {
        Http::Request request;
        request.method = "POST";
        request.target = "/";
        request.version = "HTTP/1.1";
        request.body = Binary(body);
        return request;
    }

    void sendGet() {
        Http::Request get = post("");
        get.method = "GET";
        ASSERT_EQ(send(get), 1);
    }

    // Members are destroyed in reverse order, so the exchange goes before the socket it points to,
    // and the socket before its reactor.
    jx::async::SocketReactor reactor{10};
    jx::async::TcpSocket socket{&reactor};
    jx::net::Socket peer;
    std::unique_ptr<HttpClientExchange> exchange = std::make_unique<HttpClientExchange>(&socket, 0, 0);
};

// More than one slice of request body, and of response body.
TEST_F(HttpClientExchangeTest, LargeBodiesGoBothWaysWhole) {
    const Binary large = jx::async::test::pattern(300000);
    const std::string wire = "POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + large.toStdString();
    std::string received;
    // This thread is busy driving the reactor inside send(), so the peer is drained on another;
    // otherwise the body could fill the socket buffers and the send would stall.
    std::thread reader([&] {
        Binary block;
        block.resize(65536);
        while (received.size() < wire.size() && peer.poll(true, false, false, 3000)) {
            const int n = peer.recv(block, 0, block.length());
            if (n <= 0)
                break;
            received.append(reinterpret_cast<const char*>(block.data()), static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(send(post(large.toStdString())), 1);
    // Joining first makes it safe to read the string that the other thread filled.
    reader.join();
    EXPECT_EQ(received, wire);

    peerWrite("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + large.toStdString());
    const Http::Response response = receive();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, large);
}

TEST_F(HttpClientExchangeTest, RequestWhoseLengthDisagreesWithItsBodyIsNotSent) {
    Http::Request request = post("hello");
    // The body has five bytes and the header claims four.
    request.headers.set("Content-Length", "4");
    EXPECT_EQ(send(request), 0);
    // Not even the head may have gone out: the peer sees nothing to read for 100 ms.
    EXPECT_FALSE(peer.poll(true, false, false, 100));
}

TEST_F(HttpClientExchangeTest, BodyCutShortIsAFailedResponse) {
    sendGet();
    peerWrite("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfour");
    peer.shutdown(0);
    const Http::Response response = receive();
    // The head was valid and four bytes had come, yet none of it is handed over: status, headers
    // and body all show the failure.
    EXPECT_EQ(response.status, -1);
    EXPECT_TRUE(response.body.isEmpty());
    EXPECT_TRUE(response.headers.isEmpty());
}

// The default limit refuses an announced length above it before reading any of the body.
TEST_F(HttpClientExchangeTest, AnnouncedLengthAboveTheDefaultLimitFailsAtTheHead) {
    sendGet();
    // The smallest length that is above the limit.
    peerWrite("HTTP/1.1 200 OK\r\nContent-Length: " +
              std::to_string(HttpClientExchange::DEFAULT_BODY_LIMIT + 1) + "\r\n\r\n");
    EXPECT_EQ(receive().status, -1);
}

}  // namespace
