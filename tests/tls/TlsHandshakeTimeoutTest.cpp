#include <gtest/gtest.h>

#include <chrono>

#include "TlsTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Timer.h"
#include "jx/tls/TlsContext.h"
#include "jx/tls/TlsFilter.h"

namespace {

using jx::core::Timer;
using jx::tls::TlsContext;
using jx::tls::TlsFilter;
using jx::tls::test::Outcome;
using jx::tls::test::record;
using jx::tls::test::runToIdle;
using jx::tls::test::runUntil;

// The peer accepts the connection and never answers the client's hello.
class TlsHandshakeTimeoutTest : public jx::async::test::TestClockTest {
  protected:
    void SetUp() override {
        // Nothing is ever verified against a silent peer.
        context.setVerify(false);
        ASSERT_TRUE(jx::async::test::connectPair(reactor, socket, peer));
    }
    void TearDown() override {
        filter.disconnect(nullptr);
        EXPECT_TRUE(runToIdle(reactor));
        TestClockTest::TearDown();
    }

    // The client has spoken: its hello reached the peer.
    bool helloArrived() {
        return runUntil(reactor, [&] { return peer.poll(true, false, false, 0); });
    }

    jx::async::SocketReactor reactor{10};
    TlsContext context;
    jx::async::TcpSocket socket{&reactor};
    jx::net::Socket peer;
    TlsFilter filter{&socket, &context, TlsFilter::kClient};
    Outcome<bool> result;
};

TEST_F(TlsHandshakeTimeoutTest, FailsAtTheGivenTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    filter.handshake(record(result), 300);
    ASSERT_TRUE(helloArrived());
    ASSERT_TRUE(runUntil(reactor, [&] { return result.done(); }));
    EXPECT_FALSE(result.value);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280));
    EXPECT_TRUE(filter.idle());
}

// Without a time-out of its own the handshake gives up after 10 000 ms, on the test clock.
TEST_F(TlsHandshakeTimeoutTest, DefaultTimeOutIsTenSeconds) {
    filter.handshake(record(result), -1);
    ASSERT_TRUE(helloArrived());
    Timer::advanceTestClock(9000);
    EXPECT_FALSE(runUntil(
        reactor, [&] { return result.done(); }, 100));
    Timer::advanceTestClock(1100);
    ASSERT_TRUE(runUntil(reactor, [&] { return result.done(); }));
    EXPECT_FALSE(result.value);
    EXPECT_EQ(result.calls, 1);
}

}  // namespace
