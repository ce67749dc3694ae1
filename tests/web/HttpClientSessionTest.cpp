#include "jx/web/HttpClientSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
using jx::web::HttpClientSession;
using State = jx::web::HttpClientSession::SessionState;

// A session over a real loopback connection whose other end the test writes and reads directly.
class HttpClientSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(jx::async::test::connectPair(reactor, socket, peer)); }

    // Also runs after the shutdown test, so disconnect must cope with a session that is already
    // closed.
    void TearDown() override {
        session.disconnect(nullptr);
        EXPECT_TRUE(runToIdle(reactor));
        EXPECT_TRUE(session.idle());
    }

    void peerWrite(const std::string& bytes) {
        const Binary data(bytes);
        ASSERT_EQ(peer.send(data, 0, data.length()), data.length());
    }

    // Exactly n bytes from the peer's side, waiting at most a few seconds.
    std::string peerRead(size_t n) {
        std::string out;
        Binary block;
        block.resize(65536);
        while (out.size() < n && peer.poll(true, false, false, 3000)) {
            // Asks for no more than is still missing, so that bytes past n stay in the socket for
            // the next peerRead.
            const int got = peer.recv(block, 0, static_cast<int>(std::min<size_t>(n - out.size(), 65536)));
            if (got <= 0)
                break;
            out.append(reinterpret_cast<const char*>(block.data()), static_cast<size_t>(got));
        }
        return out;
    }

    // Sends a head and waits for the stream to take it.
    void sendHeadOk(const Http::Request::Head& head) {
        int result = -1;
        session.sendHead(
            head, [&](bool ok) { result = ok ? 1 : 0; }, 2000);
        ASSERT_TRUE(runUntil(reactor, [&] { return result != -1; }));
        ASSERT_EQ(result, 1);
    }

    // Takes the request off the peer's side as well. The request line is 16 bytes, and the blank
    // line must follow at once, which shows that the session adds no headers of its own.
    void sendGet() {
        Http::Request::Head head;
        head.method = "GET";
        head.target = "/";
        head.version = "HTTP/1.1";
        sendHeadOk(head);
        ASSERT_EQ(peerRead(16), "GET / HTTP/1.1\r\n");
        ASSERT_EQ(peerRead(2), "\r\n");
    }

    // On failure the callback still runs, with status -1 in the head, so callers have to check the
    // status.
    Http::Response::Head recvHeadNow() {
        Http::Response::Head received;
        bool done = false;
        session.recvHead(
            [&](Http::Response::Head& head) {
                received = head;
                done = true;
            },
            2000);
        EXPECT_TRUE(runUntil(reactor, [&] { return done; }));
        return received;
    }

    // Body pieces until an empty one; the state is noted when the empty piece arrives.
    struct Body {
        std::vector<std::string> pieces;
        // Idle after a complete body; any receiving state means that the body was cut short.
        State endState = State::Idle;
    };

    // Each callback stores its piece and starts the next receive, and the empty piece ends the
    // chain. With a maxSize of 1, "abc" arrives as three pieces.
    Body recvBodyToEnd(int maxSize) {
        Body body;
        bool ended = false;
        // A named std::function, so that the lambda can start itself again. The callbacks hold
        // references to these locals, which is why the reactor is driven to the end before
        // returning.
        std::function<void()> next = [&] {
            session.recvBody(
                maxSize,
                [&](Binary& piece) {
                    if (piece.isEmpty()) {
                        // Read inside the callback, since an empty piece alone does not tell a
                        // complete body from a cut one.
                        body.endState = session.state();
                        ended = true;
                        return;
                    }
                    body.pieces.push_back(piece.toStdString());
                    next();
                },
                2000);
        };
        next();
        EXPECT_TRUE(runUntil(reactor, [&] { return ended; }));
        return body;
    }

    static std::string joined(const Body& body) {
        std::string all;
        for (const std::string& piece : body.pieces)
            all += piece;
        return all;
    }

    // The session points to the socket and the socket to the reactor, so this order has each
    // destroyed before what it uses.
    jx::async::SocketReactor reactor{10};
    jx::async::TcpSocket socket{&reactor};
    jx::net::Socket peer;
    HttpClientSession session{&socket, 0};
};

TEST_F(HttpClientSessionTest, Http11AnswerWithoutLengthRunsUntilThePeerCloses) {
    sendGet();
    peerWrite("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nabc");
    EXPECT_EQ(recvHeadNow().status, 200);
    EXPECT_EQ(session.state(), State::ReceivingToClose);
    peer.shutdown(0);
    const Body body = recvBodyToEnd(3);
    EXPECT_EQ(joined(body), "abc");
    EXPECT_EQ(body.endState, State::Idle);
}

// With HTTP/1.0 and no length, the peer's close is the regular end of the body, so here the close
// leads to Idle, unlike in the two tests that follow.
TEST_F(HttpClientSessionTest, Http10BodyRunsUntilThePeerCloses) {
    sendGet();
    peerWrite("HTTP/1.0 200 OK\r\n\r\nabc");
    EXPECT_EQ(recvHeadNow().status, 200);
    EXPECT_EQ(session.state(), State::ReceivingToClose);
    peer.shutdown(0);
    const Body body = recvBodyToEnd(1);
    EXPECT_EQ(body.pieces, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(body.endState, State::Idle);
}

// The peer announces ten bytes and closes after four: the four arrive, and the body ends short of
// Idle, which is how the exchange tells a cut body from a whole one.
TEST_F(HttpClientSessionTest, FixedBodyCutShortDoesNotEndAsComplete) {
    sendGet();
    peerWrite("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfour");
    EXPECT_EQ(recvHeadNow().status, 200);
    peer.shutdown(0);
    const Body body = recvBodyToEnd(100);
    EXPECT_EQ(joined(body), "four");
    EXPECT_EQ(body.endState, State::ReceivingFixed);
}

TEST_F(HttpClientSessionTest, ChunkedBodyCutShortDoesNotEndAsComplete) {
    sendGet();
    // The first chunk is whole; the second announces five bytes and brings two. The test expects
    // only "four", so the "fi" of the unfinished chunk is not delivered.
    peerWrite("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfour\r\n5\r\nfi");
    EXPECT_EQ(recvHeadNow().status, 200);
    peer.shutdown(0);
    const Body body = recvBodyToEnd(100);
    EXPECT_EQ(joined(body), "four");
    EXPECT_EQ(body.endState, State::ReceivingChunked);
}

TEST_F(HttpClientSessionTest, HeadInPiecesIsParsedOnceTheBlankLineArrives) {
    sendGet();
    bool done = false;
    Http::Response::Head received;
    session.recvHead(
        [&](Http::Response::Head& head) {
            received = head;
            done = true;
        },
        2000);
    // The cuts fall inside the status code, a header name and the final line end. After the last
    // piece only the "\n" of the blank line is missing.
    for (const char* piece : {"HTTP/1.1 2", "00 OK\r\nContent-Le", "ngth: 2\r\n", "\r"}) {
        peerWrite(piece);
        // A few short rounds give the session the chance to read the piece and, wrongly, to report
        // a head.
        for (int i = 0; i < 5; ++i)
            reactor.runOnce(5);
        EXPECT_FALSE(done) << piece;
    }
    // The end of the head and the whole body come in one write, so body bytes read along with the
    // head must be kept for recvBody.
    peerWrite("\nok");
    EXPECT_TRUE(runUntil(reactor, [&] { return done; }));
    EXPECT_EQ(received.status, 200);
    EXPECT_EQ(joined(recvBodyToEnd(100)), "ok");
}

// Follows the count of a five-byte body: "hel" leaves two bytes to go, "lo!" is one too many and
// is refused, and "lo" fits exactly and moves the session on to AwaitingHead.
TEST_F(HttpClientSessionTest, BodiesAreSentAsTheHeadAnnounced) {
    Http::Request::Head post;
    post.method = "POST";
    post.target = "/";
    post.version = "HTTP/1.1";
    post.headers.set("Content-Length", "5");
    sendHeadOk(post);
    EXPECT_EQ(session.state(), State::SendingFixed);

    std::vector<int> results;
    const auto note = [&](bool ok) { results.push_back(ok ? 1 : 0); };
    session.sendBody(Binary(), note, 2000);  // nothing is no part of a fixed body
    // Each send is awaited before the next one, so the results stand in the order of the calls.
    ASSERT_TRUE(runUntil(reactor, [&] { return results.size() == 1; }));
    session.sendBody(Binary("hel"), note, 2000);
    ASSERT_TRUE(runUntil(reactor, [&] { return results.size() == 2; }));
    EXPECT_EQ(session.state(), State::SendingFixed);
    session.sendBody(Binary("lo!"), note, 2000);  // past the announced length
    ASSERT_TRUE(runUntil(reactor, [&] { return results.size() == 3; }));
    session.sendBody(Binary("lo"), note, 2000);
    ASSERT_TRUE(runUntil(reactor, [&] { return results.size() == 4; }));
    // A refused piece neither breaks the session nor uses up any of the length, as the success
    // after each refusal shows.
    EXPECT_EQ(results, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(session.state(), State::AwaitingHead);
    const std::string wire = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    // Nothing of "lo!" may have reached the wire, not even the part that would have fitted.
    EXPECT_EQ(peerRead(wire.size()), wire);
}

// An empty piece, refused in a fixed body, is what ends a chunked one.
TEST_F(HttpClientSessionTest, AnEmptyChunkIsTheLastChunk) {
    Http::Request::Head post;
    post.method = "POST";
    post.target = "/";
    post.version = "HTTP/1.1";
    post.headers.set("Transfer-Encoding", "chunked");
    sendHeadOk(post);
    EXPECT_EQ(session.state(), State::SendingChunked);
    std::vector<int> results;
    const auto note = [&](bool ok) { results.push_back(ok ? 1 : 0); };
    session.sendBody(Binary("hello"), note, 2000);
    ASSERT_TRUE(runUntil(reactor, [&] { return results.size() == 1; }));
    EXPECT_EQ(session.state(), State::SendingChunked);
    session.sendBody(Binary(), note, 2000);
    ASSERT_TRUE(runUntil(reactor, [&] { return results.size() == 2; }));
    EXPECT_EQ(results, (std::vector<int>{1, 1}));
    EXPECT_EQ(session.state(), State::AwaitingHead);
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The 15 bytes are ten for "5\r\nhello\r\n" and five for the last chunk with its blank line,
    // "0\r\n\r\n".
    EXPECT_EQ(peerRead(head.size() + 15), head + "5\r\nhello\r\n0\r\n\r\n");
}

TEST_F(HttpClientSessionTest, OperationsOutOfTurnFailThroughTheReactor) {
    int sendResult = -1;
    int headStatus = 0;
    bool bodyEmpty = false;
    session.sendBody(
        Binary("x"), [&](bool ok) { sendResult = ok; }, 2000);                              // no head sent
    session.recvHead([&](Http::Response::Head& head) { headStatus = head.status; }, 2000);  // no request sent
    session.recvBody(
        0, [&](Binary& data) { bodyEmpty = data.isEmpty(); }, 2000);
    // Both still hold their starting values, so no callback ran inside the calls, where it could
    // re-enter a caller that is not ready for it.
    EXPECT_EQ(sendResult, -1);
    EXPECT_EQ(headStatus, 0);
    EXPECT_TRUE(runUntil(reactor, [&] { return sendResult != -1 && headStatus != 0 && bodyEmpty; }));
    EXPECT_EQ(sendResult, 0);
    EXPECT_EQ(headStatus, -1);
}

// The pending body receive waits on the stream, so the stream's own completion fails it: once.
TEST_F(HttpClientSessionTest, ShutdownFailsAWaitingBodyReceiveOnce) {
    sendGet();
    peerWrite("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(recvHeadNow().status, 200);
    int calls = 0;
    State endState = State::Idle;
    session.recvBody(
        100,
        [&](Binary& data) {
            ++calls;
            EXPECT_TRUE(data.isEmpty());
            endState = session.state();
        },
        -1);
    // Lets the receive get under way, so that the shutdown meets a waiting operation.
    reactor.runOnce(5);
    EXPECT_EQ(calls, 0);
    bool closed = false;
    session.shutdown([&] { closed = true; });
    EXPECT_TRUE(runUntil(reactor, [&] { return closed; }));
    // Closing may finish before other callbacks have run; going on to idle catches a late or a
    // second one.
    EXPECT_TRUE(runToIdle(reactor));
    EXPECT_EQ(calls, 1);
    // Ten bytes were announced and none came, so the state must not look like a complete body.
    EXPECT_EQ(endState, State::ReceivingFixed);
    EXPECT_FALSE(socket.isValid());
}

}  // namespace
