/*
 * Closes established TLS sessions over a loopback connection and checks how pending receives end
 * and in which order the callbacks come. The parameterized tests run for both ends and for both
 * ways of closing, with the fixture completing a verified handshake before each. A separate test
 * keeps the TCP connection open under the server's filter, so that the close-notify has to do the
 * work alone. Operations are started first and their results collected by running the reactor, so
 * the order of starting, running and checking matters throughout.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "TlsTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/tls/TlsFilter.h"

namespace {

using jx::core::Binary;
using jx::core::String;
using jx::tls::TlsFilter;
using jx::tls::test::Issued;
using jx::tls::test::LoopbackPair;
using jx::tls::test::Outcome;
using jx::tls::test::record;
using jx::tls::test::runUntil;
using jx::tls::test::TestPki;

enum class Side { Client, Server };

struct CloseRow {
    const char* name;
    Side closer;
    bool graceful;  // shutdown, else disconnect
};

// GoogleTest finds this overload through the argument's type and prints the row's name instead of
// its raw bytes.
void PrintTo(const CloseRow& row, std::ostream* os) {
    *os << row.name;
}

// Closing an established session from either end, gracefully or not.
class TlsCloseTest : public ::testing::TestWithParam<CloseRow> {
  protected:
    // Certificates, anchors and the server name are in place before the handshake starts. A failed
    // assertion here keeps the test body from running on a session that was never established.
    void SetUp() override {
        const Issued ca = pki.makeCa("ca");
        const Issued server = pki.makeServer(ca, "server", "localhost");
        ASSERT_TRUE(pair.serverContext.setCertificate(server.certPem, server.keyPem));
        ASSERT_TRUE(pair.clientContext.setTrustAnchors(ca.certPem));
        pair.client.setServerName(String("localhost"));
        ASSERT_TRUE(pair.connect());
        ASSERT_TRUE(pair.handshake());
        // A true result from handshake() says only that both ends have finished, so success is
        // checked separately in the two values.
        ASSERT_TRUE(pair.clientHandshake.value && pair.serverHandshake.value);
    }

    // Choosing the ends by row lets one test body cover both directions of the same pair.
    TlsFilter& closer() { return GetParam().closer == Side::Client ? pair.client : pair.server; }
    TlsFilter& other() { return GetParam().closer == Side::Client ? pair.server : pair.client; }
    // The callback keeps a reference to the counter, which has to live until the reactor has
    // delivered it. Counting instead of setting a flag exposes a second call.
    void close(TlsFilter& filter, int& closed) {
        if (GetParam().graceful)
            filter.shutdown([&closed] { ++closed; });
        else
            filter.disconnect([&closed] { ++closed; });
    }

    // The pair uses the reactor, so the reactor is declared first: it is built before the pair and
    // destroyed after it.
    jx::async::SocketReactor reactor{10};
    TestPki pki;
    LoopbackPair pair{reactor};
};

// A graceful close reaches the other end as a close-notify; an abortive one as a reset. Either way its
// pending receive (without a time-out) ends with an empty buffer.
TEST_P(TlsCloseTest, ThePeersPendingReceiveEndsEmpty) {
    Outcome<Binary> received;
    other().recv(100, record(received), -1);
    // Gives the reactor one turn with the receive outstanding, so that the close meets a pending
    // operation.
    reactor.runOnce(1);
    int closed = 0;
    close(closer(), closed);
    // Waits for both events because they belong to different ends and may come in either order.
    ASSERT_TRUE(runUntil(reactor, [&] { return received.done() && closed > 0; }));
    EXPECT_TRUE(received.value.isEmpty());
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(closer().idle());
}

// The closer's own pending receive fails, after the call has returned and before its close callback.
TEST_P(TlsCloseTest, TheClosersPendingReceiveFailsFirst) {
    // Each callback appends its own mark, so the final text shows both the order and any repeated
    // call.
    std::string order;
    closer().recv(
        100, [&](Binary& data) { order += data.isEmpty() ? "r" : "data"; }, -1);
    reactor.runOnce(1);
    int closed = 0;
    if (GetParam().graceful)
        closer().shutdown([&] {
            order += "c";
            ++closed;
        });
    else
        closer().disconnect([&] {
            order += "c";
            ++closed;
        });
    // Neither callback may run inside the closing call itself; both have to wait for the reactor.
    EXPECT_EQ(order, "");
    ASSERT_TRUE(runUntil(reactor, [&] { return closed > 0; }));
    EXPECT_EQ(order, "rc");
    EXPECT_TRUE(closer().idle());

    // Nothing starts again once closed.
    Outcome<bool> sent;
    Outcome<Binary> received;
    Outcome<bool> again;
    // Operations on a closed filter still owe their callbacks: the send and the handshake report
    // false and the receive an empty buffer.
    closer().send(Binary("late"), record(sent), 1000);
    closer().recv(10, record(received), 1000);
    closer().handshake(record(again), 1000);
    ASSERT_TRUE(runUntil(reactor, [&] { return sent.done() && received.done() && again.done(); }));
    EXPECT_FALSE(sent.value);
    EXPECT_TRUE(received.value.isEmpty());
    EXPECT_FALSE(again.value);
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, TlsCloseTest,
                         ::testing::Values(CloseRow{"ServerShutdown", Side::Server, true},
                                           CloseRow{"ClientShutdown", Side::Client, true},
                                           CloseRow{"ServerDisconnect", Side::Server, false},
                                           CloseRow{"ClientDisconnect", Side::Client, false}),
                         [](const ::testing::TestParamInfo<CloseRow>& info) {
                             return std::string(info.param.name);
                         });

// Hands data through to a TcpSocket but leaves the connection open on shutdown, so that the peer sees
// nothing but what the filter above sends.
class KeepOpenStream : public jx::async::StreamSocket {
  public:
    // Keeps only a reference, so the socket has to outlive this object.
    explicit KeepOpenStream(jx::async::TcpSocket& socket) : m_socket(socket) {}
    void recv(int maxSize, const std::function<void(Binary&)>& callback, int timeoutMs) override {
        m_socket.recv(maxSize, callback, timeoutMs);
    }
    void send(const Binary& data, const std::function<void(bool)>& callback, int timeoutMs) override {
        m_socket.send(data, callback, timeoutMs);
    }
    // Reports completion through the reactor, not from inside this call, and leaves the socket
    // alone. Without a callback there is nothing to post.
    void shutdown(const std::function<void()>& callback) override {
        if (callback)
            m_socket.reactor()->post(callback);
    }
    // Unlike shutdown, this does reach the socket, which lets the test end the connection when it
    // is finished.
    void disconnect(const std::function<void()>& callback) override { m_socket.disconnect(callback); }
    jx::async::SocketReactor* reactor() const override { return m_socket.reactor(); }
    bool idle() const override { return m_socket.idle(); }
    bool setReactor(jx::async::SocketReactor* reactor) override { return m_socket.setReactor(reactor); }

  private:
    jx::async::TcpSocket& m_socket;
};

// The connection stays open: only the close-notify can end the client's receive.
TEST(TlsCloseNotifyTest, ACloseNotifyAloneEndsThePendingReceive) {
    jx::async::SocketReactor reactor(10);
    TestPki pki;
    const Issued ca = pki.makeCa("ca");
    const Issued certificate = pki.makeServer(ca, "server", "localhost");
    LoopbackPair pair(reactor);
    ASSERT_TRUE(pair.serverContext.setCertificate(certificate.certPem, certificate.keyPem));
    ASSERT_TRUE(pair.clientContext.setTrustAnchors(ca.certPem));
    pair.client.setServerName(String("localhost"));
    ASSERT_TRUE(pair.connect());
    // The pair's own server filter is left out: a second filter takes over the same socket through
    // keepOpen. That is why both handshakes are started by hand below.
    KeepOpenStream keepOpen(pair.serverSocket);
    TlsFilter server(&keepOpen, &pair.serverContext, TlsFilter::kServer);

    Outcome<bool> clientDone;
    Outcome<bool> serverDone;
    pair.client.handshake(record(clientDone), 5000);
    server.handshake(record(serverDone), 5000);
    ASSERT_TRUE(runUntil(reactor, [&] { return clientDone.done() && serverDone.done(); }));
    ASSERT_TRUE(clientDone.value && serverDone.value);

    Outcome<Binary> received;
    pair.client.recv(100, record(received), -1);
    reactor.runOnce(1);
    // There is no close callback here, so the wait below uses idle() to tell when the server's
    // filter has finished.
    server.shutdown(nullptr);
    ASSERT_TRUE(runUntil(reactor, [&] { return received.done() && server.idle(); }));
    EXPECT_TRUE(received.value.isEmpty());
    // A socket that is still valid rules out a closed connection as the reason why the receive
    // ended.
    EXPECT_TRUE(pair.serverSocket.isValid());
    // Both ends are still connected at this point, so each is closed explicitly before the locals
    // are destroyed.
    server.disconnect(nullptr);
    pair.close();
}

}  // namespace
