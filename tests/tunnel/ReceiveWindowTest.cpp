// The receive window of a forwarded channel: grants follow what the application consumed, the window
// doubles only when a whole window is consumed within about one smoothed round trip, up to the
// per-channel maximum and the tunnel's budget, and bytes beyond the grants are counted as the node's.
#include "tunnel_client/engine/ReceiveWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "jx/core/Timer.h"
#include "tunnel_client/engine/IChannelPort.h"

namespace tunnel {
namespace {

using jx::core::Timer;

constexpr int kFirst = 131072;

// One channel on the test clock behind a node that sends all its credit at once: what a grant sent at
// time t releases arrives at t + rtt. The application takes at most `perMs` bytes each millisecond
// (0: all that arrived). A lossy link loses a packet in one of `lossOneIn` milliseconds (at random, the
// same each run): what would arrive within a round trip and a quarter after it (the time to notice and
// resend it) waits for the resend, in order, so the round trips measured vary.
class Link {
  public:
    Link(ReceiveWindow& window, int rttMs, int64_t perMs, int lossOneIn = 0)
        : m_window(window), m_rttMs(rttMs), m_perMs(perMs), m_lossOneIn(lossOneIn) {
        _send(m_window.open(Timer::now()));
    }

    void runFor(int ms) {
        for (int i = 0; i < ms; ++i) {
            Timer::advanceTestClock(1);
            ++m_now;
            m_random = m_random * 6364136223846793005u + 1442695040888963407u;
            if (m_lossOneIn > 0 && (m_random >> 33) % m_lossOneIn == 0)
                m_heldUntil = std::max(m_heldUntil, m_now + m_rttMs + m_rttMs / 4);
            while (!m_inFlight.empty() && m_inFlight.front().first <= m_now && m_heldUntil <= m_now) {
                EXPECT_EQ(m_window.received(m_inFlight.front().second, Timer::now()), 0)
                    << "the node kept to its grants";
                m_inFlight.pop_front();
            }
            int64_t take = m_window.queued();
            if (m_perMs > 0)
                take = std::min(take, m_perMs);
            // The application is written to in pieces as a socket takes them.
            while (take > 0) {
                const int64_t piece = std::min<int64_t>(take, 16384);
                take -= piece;
                _send(m_window.consumed(piece, Timer::now()));
            }
            // In flight and waiting for the application together never exceed the window.
            EXPECT_LE(m_window.granted() - m_window.consumedTotal(), m_window.window());
            m_largestWindow = std::max(m_largestWindow, m_window.window());
        }
    }
    int64_t largestWindow() const { return m_largestWindow; }

  private:
    void _send(int32_t grant) {
        if (grant > 0)
            m_inFlight.emplace_back(m_now + m_rttMs, grant);
    }

    ReceiveWindow& m_window;
    int m_rttMs;
    int64_t m_perMs;
    int m_lossOneIn;
    uint64_t m_random = 1;
    int64_t m_heldUntil = 0;  // a loss holds back what arrives until its resend
    int64_t m_now = 0;
    int64_t m_largestWindow = 0;
    std::deque<std::pair<int64_t, int64_t>> m_inFlight;  // arrival time, bytes
};

// The measures are compared to the millisecond: only the test moves the clock.
class ReceiveWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { Timer::holdTestClock(); }
    void TearDown() override { Timer::resetTestClock(); }
};

// A grant goes once the window is a step ahead of what was granted: a quarter of the window, at least
// kGrantStep, so a large window sends few grants.
TEST_F(ReceiveWindowTest, GrantsReturnWhatTheApplicationConsumedInStepsOfAQuarterWindow) {
    struct Row {
        const char* name;
        int first;
        int64_t step;
    };
    const Row rows[] = {
        {"two steps", 2 * ReceiveWindow::kGrantStep, ReceiveWindow::kGrantStep},
        {"below four steps", 3 * ReceiveWindow::kGrantStep, ReceiveWindow::kGrantStep},
        {"first window", kFirst, kFirst / 4},
        {"largest window", static_cast<int>(ReceiveWindow::kMaxWindow), ReceiveWindow::kMaxWindow / 4},
    };
    for (const Row& row : rows) {
        ReceiveWindow window(row.first, nullptr);
        EXPECT_EQ(window.open(Timer::now()), row.first) << row.name;
        EXPECT_EQ(window.received(row.first, Timer::now()), 0) << row.name;
        EXPECT_EQ(window.consumed(row.step - 1, Timer::now()), 0) << row.name;
        EXPECT_EQ(window.consumed(1, Timer::now()), row.step) << row.name;
        EXPECT_EQ(window.consumed(row.step - 1, Timer::now()), 0) << row.name;
        EXPECT_EQ(window.granted(), row.first + row.step) << row.name;
    }
}

TEST_F(ReceiveWindowTest, BytesBeyondTheGrantsAreTheNodesExcess) {
    struct Row {
        const char* name;
        std::vector<int64_t> arrivals;
        int64_t lastExcess;
    };
    const Row rows[] = {
        {"exactly the window", {kFirst}, 0},
        {"one byte over", {kFirst, 1}, 1},
        {"a message across the limit", {kFirst - 100, 1000}, 900},
        {"far over", {kFirst, 1 << 20}, 1 << 20},
    };
    for (const Row& row : rows) {
        ReceiveWindow window(kFirst, nullptr);
        window.open(Timer::now());
        int64_t excess = 0;
        for (int64_t bytes : row.arrivals)
            excess = window.received(bytes, Timer::now());
        EXPECT_EQ(excess, row.lastExcess) << row.name;
    }
}

TEST_F(ReceiveWindowTest, RoundTripIsFromAGrantToTheDataItReleasedSmoothed) {
    ReceiveWindow window(kFirst, nullptr);
    window.open(Timer::now());
    Timer::advanceTestClock(80);
    EXPECT_EQ(window.received(kFirst, Timer::now()), 0);
    EXPECT_EQ(window.roundTripMs(), 80);
    // A grant, then data still within the earlier grants: no measure yet.
    ASSERT_GT(window.consumed(kFirst, Timer::now()), 0);
    Timer::advanceTestClock(10);
    window.received(0, Timer::now());
    Timer::advanceTestClock(30);
    window.received(1, Timer::now());  // the first byte only the new grant allowed
    EXPECT_EQ(window.shortestRoundTripMs(), 40);
    EXPECT_EQ(window.roundTripMs(), 75) << "7/8 of 80 and 1/8 of 40";
    // Far beyond the shortest: the node had nothing to send; the measure is left out.
    ASSERT_GT(window.consumed(kFirst, Timer::now()), 0);
    Timer::advanceTestClock(1000);
    window.received(kFirst, Timer::now());
    EXPECT_EQ(window.roundTripMs(), 75);
}

// A first measure the node was slow to answer (a request it waited for) is kept within a few of the
// shortest, so it does not let a slow reader grow for long.
TEST_F(ReceiveWindowTest, ASlowFirstMeasureIsBoundByTheShortest) {
    ReceiveWindow window(kFirst, nullptr);
    window.open(Timer::now());
    Timer::advanceTestClock(2000);
    window.received(kFirst, Timer::now());
    EXPECT_EQ(window.roundTripMs(), 2000);
    ASSERT_GT(window.consumed(kFirst, Timer::now()), 0);
    Timer::advanceTestClock(50);
    window.received(1, Timer::now());
    EXPECT_EQ(window.roundTripMs(), ReceiveWindow::kSampleRoundTrips * 50);
}

// A stream on a distant node that the window limits, read at various rates: it grows only while the
// application takes a whole window within about a round trip, also where losses stall delivery.
TEST_F(ReceiveWindowTest, GrowsOnlyWhenAWholeWindowIsConsumedWithinAboutOneRoundTrip) {
    struct Row {
        const char* name;
        int rttMs;
        int64_t perMs;  // 0: reads all at once
        int lossOneIn;  // ms per loss, on average (0: none)
        int64_t expectWindow;
    };
    const Row rows[] = {
        {"fast reader, 50 ms away", 50, 0, 0, ReceiveWindow::kMaxWindow},
        {"fast reader, 10 ms away", 10, 0, 0, ReceiveWindow::kMaxWindow},
        // Losses stall delivery, so a window takes longer than the shortest round trip; the smoothed
        // one stretches with it.
        {"fast reader over a lossy link", 50, 0, 80, ReceiveWindow::kMaxWindow},
        // A window per four round trips: the window is not what holds it back.
        {"slow reader", 50, kFirst / 200, 0, kFirst},
        {"slow reader over a lossy link", 50, kFirst / 200, 80, kFirst},
        {"reader at a window per three round trips", 20, kFirst / 60, 0, kFirst},
        // 4 MB/s over 50 ms is 200 KB per round trip: the window grows to within twice that, then the
        // reader is the limit.
        {"reader at 4 MB/s", 50, 4096, 0, 4 * kFirst},
    };
    for (const Row& row : rows) {
        ReceiveWindow window(kFirst, nullptr);
        Link link(window, row.rttMs, row.perMs, row.lossOneIn);
        link.runFor(3000);
        EXPECT_EQ(window.window(), row.expectWindow) << row.name;
        EXPECT_EQ(link.largestWindow(), row.expectWindow) << row.name;
    }
}

// Each loss holds delivery back for more than a round trip, so a window takes longer than two of the
// shortest round trips; the smoothed round trip stretches with the stalls, and the window grows as far
// as a reader that keeps up needs.
TEST_F(ReceiveWindowTest, AReaderThatKeepsUpOverALossyLinkIsNotHeldBackByTheWindow) {
    for (int64_t perMs : {4096, 8192}) {
        ReceiveWindow window(kFirst, nullptr);
        Link link(window, 50, perMs, 80);
        link.runFor(3000);
        EXPECT_GE(window.consumedTotal(), perMs * 3000 * 9 / 10) << perMs << " bytes per ms";
    }
}

// Bytes the system still holds on the way to the application are not read: an application that reads
// nothing does not grow its window by filling the system's buffers, one that reads does.
TEST_F(ReceiveWindowTest, BytesTheSystemStillHoldsAreNotRead) {
    ReceiveWindow window(kFirst, nullptr);
    bool reading = false;
    // What the application has not read: everything until it reads.
    struct Application : IChannelPort {
        Application(const ReceiveWindow& w, const bool& r) : window(w), reading(r) {}
        void write(const uint8_t*, int) override {}
        void allowRead(int64_t) override {}
        void end() override {}
        void abort() override {}
        int64_t unread() const override { return reading ? 0 : window.consumedTotal(); }
        const ReceiveWindow& window;
        const bool& reading;
    } application(window, reading);
    window.setBacklog(&application);
    Link link(window, 20, 0);
    link.runFor(1000);
    EXPECT_EQ(window.window(), kFirst);
    reading = true;
    link.runFor(1000);
    EXPECT_EQ(window.window(), ReceiveWindow::kMaxWindow);
}

// A fresh channel on a 100 ms path that carries 50 MB/s reaches the path's 5 MB within a few round
// trips: the window doubles each round trip it is used in.
TEST_F(ReceiveWindowTest, GrowthReachesTheBandwidthDelayProductWithinAFewRoundTrips) {
    constexpr int kRtt = 100;
    ReceiveWindow window(kFirst, nullptr);
    Link link(window, kRtt, 50000);
    int roundTrips = 0;
    while (window.window() < 5000000 && roundTrips < 20) {
        link.runFor(kRtt);
        ++roundTrips;
    }
    EXPECT_LE(roundTrips, 8);
}

TEST_F(ReceiveWindowTest, AFirstGrantAboveTheMaximumStaysAsItIs) {
    ReceiveWindow window(32 << 20, nullptr);
    Link link(window, 20, 0);
    link.runFor(1000);
    EXPECT_EQ(window.window(), 32 << 20);
}

TEST_F(ReceiveWindowTest, ChannelsOfATunnelGrowOnlyWithinItsBudget) {
    WindowBudget budget(3 * kFirst);
    ReceiveWindow a(kFirst, &budget);
    ReceiveWindow b(kFirst, &budget);
    {
        Link first(a, 20, 0);
        Link second(b, 20, 0);
        for (int i = 0; i < 1000; ++i) {
            first.runFor(1);
            second.runFor(1);
        }
    }
    // Growth stops at the budget; neither window is below its first grant.
    EXPECT_LE(budget.used(), budget.limit());
    EXPECT_EQ(budget.used(), (a.window() - kFirst) + (b.window() - kFirst));
    EXPECT_GT(budget.used(), 0);
    EXPECT_GE(a.window(), kFirst);
    EXPECT_GE(b.window(), kFirst);
    // A channel that ends gives its growth back for the others.
    const int64_t bGrowth = b.window() - kFirst;
    a.release();
    EXPECT_EQ(budget.used(), bGrowth);
}

TEST_F(ReceiveWindowTest, AnExhaustedBudgetStillGrantsTheFirstWindow) {
    WindowBudget budget(0);
    ReceiveWindow window(kFirst, &budget);
    Link link(window, 20, 0);
    link.runFor(1000);
    EXPECT_EQ(window.window(), kFirst);
    EXPECT_GT(window.consumedTotal(), 10 * kFirst) << "the stream went on at the first window";
}

// An application that stops reading is granted nothing more: what it may be sent stays what it had
// been granted.
TEST_F(ReceiveWindowTest, AStalledReaderIsGrantedNothingMore) {
    ReceiveWindow window(kFirst, nullptr);
    Link link(window, 20, 0);
    link.runFor(200);
    const int64_t grown = window.window();
    ASSERT_GT(grown, kFirst);
    const int64_t granted = window.granted();
    window.received(granted - window.receivedTotal(), Timer::now());  // the node sends all it may
    Timer::advanceTestClock(1000);
    EXPECT_EQ(window.granted(), granted);
    EXPECT_EQ(window.queued(), granted - window.consumedTotal());
    EXPECT_LE(window.queued(), grown);
}

}  // namespace
}  // namespace tunnel
