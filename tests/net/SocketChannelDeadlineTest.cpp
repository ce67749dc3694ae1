#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "NetTestSupport.h"
#include "jx/core/Timer.h"
#include "jx/net/SocketEventSelector.h"
#include "jx/net/TcpSocketChannel.h"

namespace {

using jx::core::Timer;
using jx::net::Socket;
using jx::net::SocketEventSelector;
using jx::net::TcpSocketChannel;
using jx::net::test::runUntil;

// On a selector without a tick grid, each limit of a channel ends it when the test clock reaches it: a
// cycle right before the limit leaves the channel as it is, a cycle at the limit acts.
struct Row {
    const char* name;
    std::function<void(TcpSocketChannel&, Socket& peer, SocketEventSelector&)> start;
    int limitMs;  // 0: acts on the next cycle, without the clock moving
    std::string events;
};

const Row kRows[] = {
    {"idle_limit", [](TcpSocketChannel& c, Socket&, SocketEventSelector&) { c.setIdleTimeout(4000); }, 4000,
     "timeout;closed;"},
    {"half_open_time",
     [](TcpSocketChannel& c, Socket& peer, SocketEventSelector& selector) {
         c.setHalfOpenTime(2000);
         c.recv(100);
         bool ended = false;
         c.onPeerEnded = [&ended] { ended = true; };
         peer.shutdown(Socket::SHUTDOWN_SEND);
         EXPECT_TRUE(runUntil(selector, [&] { return ended; }));
         c.onPeerEnded = nullptr;
     },
     2000, "closed;"},
    {"close_linger",
     [](TcpSocketChannel& c, Socket&, SocketEventSelector& selector) {
         c.setCloseLinger(2000);
         c.shutdown();
         EXPECT_TRUE(runUntil(selector, [&] { return c.isLingering(); }));
     },
     2000, "closed;"},
    {"graceful_close_with_nothing_queued",
     [](TcpSocketChannel& c, Socket&, SocketEventSelector&) { c.shutdown(); }, 0, "closed;"},
    {"disconnect", [](TcpSocketChannel& c, Socket&, SocketEventSelector&) { c.disconnect(); }, 0, "closed;"},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class SocketChannelDeadlineTest : public ::testing::TestWithParam<Row> {
  protected:
    void TearDown() override { Timer::resetTestClock(); }
};

TEST_P(SocketChannelDeadlineTest, ALimitActsWhenDueWithoutAGrid) {
    const Row& row = GetParam();
    Timer::holdTestClock();
    SocketEventSelector selector(SocketEventSelector::NO_TICK_GRID);
    Socket peer, mine;
    jx::net::test::tcpPair(peer, mine);
    TcpSocketChannel channel(&mine, &selector);
    channel.setIdleTimeout(row.limitMs == 4000 ? 4000 : 0);
    std::string events;
    channel.onClosed = [&events] { events += "closed;"; };
    channel.onTimeout = [&events] { events += "timeout;"; };
    row.start(channel, peer, selector);
    if (row.limitMs > 0) {
        Timer::advanceTestClock(static_cast<uint32_t>(row.limitMs - 1));
        selector.runOnce(0);
        EXPECT_TRUE(channel.isValid());
        Timer::advanceTestClock(1);
    }
    selector.runOnce(0);
    selector.runOnce(0);
    EXPECT_EQ(events, row.events);
    EXPECT_FALSE(channel.isValid());
}

INSTANTIATE_TEST_SUITE_P(Rows, SocketChannelDeadlineTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
