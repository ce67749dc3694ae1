/*
 * Runs TcpSocketConnector on a hand-driven selector and checks how a connect ends: with a
 * connected socket, or with null after a refusal, a time-out, a cancel or a second connect while
 * busy. The fixture supplies the selector, the connector and two Outcome records, whose callbacks
 * count the calls and take over the socket. Time limits are reached by moving the test clock,
 * which takes effect only when a selector cycle runs afterwards.
 */
#include "jx/net/TcpSocketConnector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "NetTestSupport.h"
#include "jx/core/Timer.h"

namespace {

using jx::core::Timer;
using jx::net::Socket;
using jx::net::SocketAddress;
using jx::net::SocketEventSelector;
using jx::net::TcpSocketConnector;
using jx::net::test::kLoopback;
using jx::net::test::runUntil;

// Records every callback of the connector; a connected socket is taken over.
struct Outcome {
    // The returned function holds a pointer to this Outcome, which must stay in place until the
    // callback has run.
    TcpSocketConnector::Callback callback() {
        return [this](Socket* s) {
            ++calls;
            // The socket has to be moved out during the call; the pointer belongs to the
            // connector. Null means that the connect failed.
            if (s != nullptr)
                socket = std::move(*s);
            connected = s != nullptr;
        };
    }
    int calls = 0;
    bool connected = false;
    Socket socket;
};

SocketAddress closedPort() {
    Socket probe = jx::net::test::listenLoopback();
    return probe.localAddress();  // closed again when probe goes
}

// A listener that answers no connect: its accept queue is full and never drained.
struct SilentListener {
    SilentListener() {
        listener.setReuseAddress(true);
        // Port 0 lets the system choose. The system's listen is then called directly to set a
        // backlog of 0, which the Socket::listen() used elsewhere isn't given.
        listener.bind(SocketAddress(kLoopback, 0));
        ::listen(listener.handle(), 0);
        // Linux still queues a connection with a backlog of 0, so one filler would not be enough.
        // They are non-blocking because a connect that gets no answer would hang here, and they
        // are kept in the vector so that their places stay taken.
        for (int i = 0; i < 4; ++i) {
            fillers.emplace_back(Socket::TYPE_TCP);
            fillers.back().setBlocking(false);
            fillers.back().connect(listener.localAddress());
        }
    }
    Socket listener{Socket::TYPE_TCP};
    std::vector<Socket> fillers;
};

class ConnectorTest : public ::testing::Test {
  protected:
    SocketEventSelector selector{1000};
    // Holds a pointer to the selector, so it is declared after it and destroyed before it.
    TcpSocketConnector connector{&selector};
    Outcome first, second;
};

TEST_F(ConnectorTest, ConnectsAndHandsTheSocketOver) {
    Socket listener = jx::net::test::listenLoopback();
    connector.connect(listener.localAddress(), first.callback(), 5000);
    // Even over loopback the result isn't delivered inside connect(); it needs a selector cycle.
    EXPECT_TRUE(connector.isConnecting());
    ASSERT_TRUE(runUntil(selector, [&] { return first.calls > 0; }));
    EXPECT_TRUE(first.connected);
    EXPECT_EQ(first.socket.peerAddress(), listener.localAddress());
    EXPECT_FALSE(connector.isConnecting());
    EXPECT_EQ(selector.handlerCount(), 0);
}

TEST_F(ConnectorTest, RefusedConnectionIsReportedAtOnce) {
    // Three cycles of at most 100 ms stay below the selector's 1000 ms tick and far below the 60 s
    // limit, so only the socket event itself can have reported the refusal.
    connector.connect(closedPort(), first.callback(), 60000);
    for (int i = 0; i < 3 && first.calls == 0; ++i)
        selector.runOnce(100);  // no tick, no time-out needed
    EXPECT_EQ(first.calls, 1);
    EXPECT_FALSE(first.connected);
}

TEST_F(ConnectorTest, UnansweredConnectionFailsAfterItsLimit) {
    SilentListener silent;
    connector.connect(silent.listener.localAddress(), first.callback(), 3000);
    // 2500 ms is under the limit of 3000 and the three short cycles add only about 30 ms, so
    // nothing may be reported yet. Another 600 ms makes 3100, and the next cycles must report the
    // failure.
    Timer::advanceTestClock(2500);
    for (int i = 0; i < 3; ++i)
        selector.runOnce(10);
    EXPECT_EQ(first.calls, 0);
    Timer::advanceTestClock(600);
    ASSERT_TRUE(runUntil(selector, [&] { return first.calls > 0; }));
    EXPECT_FALSE(first.connected);
    EXPECT_EQ(selector.handlerCount(), 0);
}

TEST_F(ConnectorTest, SecondConnectWhileBusyFailsAtOnceAndTheFirstGoesOn) {
    Socket listener = jx::net::test::listenLoopback();
    connector.connect(listener.localAddress(), first.callback(), 5000);
    connector.connect(listener.localAddress(), second.callback(), 5000);
    // Checked before any cycle has run: the refusal is delivered inside the second connect()
    // itself.
    EXPECT_EQ(second.calls, 1);
    EXPECT_FALSE(second.connected);
    ASSERT_TRUE(runUntil(selector, [&] { return first.calls > 0; }));
    EXPECT_TRUE(first.connected);
    EXPECT_EQ(second.calls, 1);
}

TEST_F(ConnectorTest, CancelReportsFailureOnTheNextDelivery) {
    SilentListener silent;
    connector.connect(silent.listener.localAddress(), first.callback(), 60000);
    // The connect would otherwise stay open for 60 s, far longer than runUntil waits, so only the
    // cancel can bring the callback.
    connector.cancel();
    ASSERT_TRUE(runUntil(selector, [&] { return first.calls > 0; }));
    EXPECT_FALSE(first.connected);
}

TEST_F(ConnectorTest, CallbackMayStartTheNextConnect) {
    Socket listener = jx::net::test::listenLoopback();
    connector.connect(
        closedPort(),
        [&](Socket* s) {
            EXPECT_EQ(s, nullptr);
            // This works only if the connector is already free when it calls back. If it still
            // counted as busy, this connect would be refused at once and second.connected would
            // stay false.
            connector.connect(listener.localAddress(), second.callback(), 5000);
        },
        5000);
    ASSERT_TRUE(runUntil(selector, [&] { return second.calls > 0; }));
    EXPECT_TRUE(second.connected);
}

}  // namespace
