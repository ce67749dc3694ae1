#include <sys/socket.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "AsyncTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Timer.h"

namespace {

using jx::async::SocketReactor;
using jx::async::TcpSocket;
using jx::async::test::kLoopback;
using jx::async::test::runToIdle;
using jx::async::test::runUntil;
using jx::core::Timer;
using jx::net::SocketAddress;

class TcpSocketConnectTest : public jx::async::test::TestClockTest {
  protected:
    void TearDown() override {
        EXPECT_TRUE(runToIdle(reactor));
        TestClockTest::TearDown();
    }

    // -1 until the connect of `socket` has completed, then 1 or 0.
    void startConnect(TcpSocket& socket, const SocketAddress& to, int timeoutMs) {
        socket.connect(
            to, [this](bool ok) { connected = ok ? 1 : 0; }, timeoutMs);
    }

    SocketReactor reactor{10};
    int connected = -1;
};

TEST_F(TcpSocketConnectTest, ConnectAndAcceptMeetOnLoopback) {
    TcpSocket listener(&reactor);
    ASSERT_TRUE(listener.bind(SocketAddress(kLoopback, 0)));
    ASSERT_TRUE(listener.listen());
    TcpSocket server(nullptr, nullptr);
    bool accepted = false;
    listener.accept(
        [&](TcpSocket& connection) {
            accepted = connection.isValid();
            EXPECT_EQ(connection.reactor(), &reactor);
            server.swap(connection);
        },
        2000);
    TcpSocket client(&reactor);
    startConnect(client, listener.localAddress(), 2000);
    EXPECT_EQ(connected, -1);  // never inside the call
    ASSERT_TRUE(runUntil(reactor, [&] { return connected != -1 && accepted; }));
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(server.isValid());
    EXPECT_EQ(server.reactor(), &reactor);
    EXPECT_EQ(server.peerAddress(), client.localAddress());
    EXPECT_EQ(client.peerAddress(), listener.localAddress());
}

// A port that is bound but not listening answers with a reset: the descriptor turns writable with an
// error pending, which is a failed connect.
TEST_F(TcpSocketConnectTest, RefusedConnectReportsFalse) {
    jx::net::Socket bound(jx::net::Socket::TYPE_TCP);
    ASSERT_TRUE(bound.bind(SocketAddress(kLoopback, 0)));
    TcpSocket client(&reactor);
    startConnect(client, bound.localAddress(), 2000);
    ASSERT_TRUE(runUntil(reactor, [&] { return connected != -1; }));
    EXPECT_EQ(connected, 0);
}

// A listener whose accept queue is full drops further connection requests, so a connect to it stays
// under way until its time-out.
struct SilentRow {
    const char* name;
    int timeoutMs;    // given to connect
    int effectiveMs;  // when it gives up
};

void PrintTo(const SilentRow& row, std::ostream* os) {
    *os << row.name;
}

class TcpSocketSilentPeerTest : public TcpSocketConnectTest,
                                public ::testing::WithParamInterface<SilentRow> {};

TEST_P(TcpSocketSilentPeerTest, ConnectGivesUpAtItsTimeOut) {
    jx::net::Socket listener(jx::net::Socket::TYPE_TCP);
    ASSERT_TRUE(listener.bind(SocketAddress(kLoopback, 0)));
    ASSERT_EQ(::listen(listener.handle(), 0), 0);
    jx::net::Socket queued(jx::net::Socket::TYPE_TCP);
    ASSERT_TRUE(queued.connect(listener.localAddress()));  // fills the queue

    TcpSocket client(&reactor);
    startConnect(client, listener.localAddress(), GetParam().timeoutMs);
    for (int i = 0; i < 5; ++i)
        reactor.runOnce(1);
    Timer::advanceTestClock(static_cast<uint32_t>(GetParam().effectiveMs - 50));
    for (int i = 0; i < 5; ++i)
        reactor.runOnce(1);
    EXPECT_EQ(connected, -1);
    Timer::advanceTestClock(100);
    ASSERT_TRUE(runUntil(reactor, [&] { return connected != -1; }));
    EXPECT_EQ(connected, 0);
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, TcpSocketSilentPeerTest,
                         ::testing::Values(SilentRow{"Given", 3000, 3000},
                                           SilentRow{"DefaultTenSeconds", -1, 10000}),
                         [](const ::testing::TestParamInfo<SilentRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TcpSocketConnectTest, AcceptTimeOutGivesASocketWithoutDescriptorOrReactor) {
    TcpSocket listener(&reactor);
    ASSERT_TRUE(listener.bind(SocketAddress(kLoopback, 0)));
    ASSERT_TRUE(listener.listen());
    int outcome = -1;
    listener.accept(
        [&](TcpSocket& connection) {
            outcome = connection.isValid() || connection.reactor() != nullptr ? 1 : 0;
        },
        60000);
    reactor.runOnce(1);
    Timer::advanceTestClock(60000);
    ASSERT_TRUE(runUntil(reactor, [&] { return outcome != -1; }));
    EXPECT_EQ(outcome, 0);
    EXPECT_TRUE(listener.idle());
}

}  // namespace
