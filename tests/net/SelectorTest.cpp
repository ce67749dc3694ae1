#include "jx/net/SocketEventSelector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "NetTestSupport.h"
#include "jx/core/Timer.h"

namespace {

using jx::core::Binary;
using jx::core::Timer;
using jx::net::EVENT_READ;
using jx::net::ISocketEventHandler;
using jx::net::Socket;
using jx::net::SocketEventSelector;

// A handler that records what it gets into a shared log and can run an action during delivery.
struct Recorder : ISocketEventHandler {
    Recorder(int id, std::vector<std::pair<int, int>>* log) : id(id), log(log) {}
    int getEvents() override { return wanted; }
    void onEvents(int events) override {
        log->emplace_back(id, events);
        if (action)
            action(events);
    }
    int id;
    std::vector<std::pair<int, int>>* log;
    int wanted = EVENT_READ;
    std::function<void(int)> action;
};

// A readable descriptor: a connected pair with one byte waiting on `in`.
struct ReadablePair {
    ReadablePair() {
        jx::net::test::tcpPair(out, in);
        Binary one("x");
        out.send(one, 0, 1);
        in.poll(true, false, false, 2000);
    }
    Socket out, in;
};

std::vector<std::pair<int, int>> readsOnly(const std::vector<std::pair<int, int>>& log) {
    std::vector<std::pair<int, int>> reads;
    for (const auto& entry : log)
        if (entry.second != 0)
            reads.push_back(entry);
    return reads;
}

// The tick is put far away so that only poll events are seen.
class SelectorDeliveryTest : public ::testing::Test {
  protected:
    SocketEventSelector selector{3600000};
    std::vector<std::pair<int, int>> log;
    ReadablePair first, second;
    Recorder a{1, &log}, b{2, &log};
};

TEST_F(SelectorDeliveryTest, EventsOfOneCycleAreDeliveredLastCollectedFirst) {
    ASSERT_TRUE(selector.addEventHandler(first.in.handle(), &a));
    ASSERT_TRUE(selector.addEventHandler(second.in.handle(), &b));
    selector.runOnce(100);
    ASSERT_EQ(log.size(), 2u);
    // Collection follows the table order; delivery runs it backwards.
    std::vector<std::pair<int, int>> collected;
    jx::core::Array<ISocketEventHandler*> handlers;
    selector.getEventHandlers(handlers);
    for (auto* h : handlers)
        collected.emplace_back(static_cast<Recorder*>(h)->id, EVENT_READ);
    const std::vector<std::pair<int, int>> reversed(collected.rbegin(), collected.rend());
    EXPECT_EQ(log, reversed);
}

TEST_F(SelectorDeliveryTest, HandlerRemovedDuringDeliveryIsNotCalled) {
    ASSERT_TRUE(selector.addEventHandler(first.in.handle(), &a));
    ASSERT_TRUE(selector.addEventHandler(second.in.handle(), &b));
    // Whichever is delivered first removes the other one.
    a.action = [&](int) { selector.removeEventHandler(second.in.handle()); };
    b.action = [&](int) { selector.removeEventHandler(first.in.handle()); };
    selector.runOnce(100);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(SelectorDeliveryTest, SelfRemovalStopsOnlyThatHandler) {
    Recorder c{3, &log};
    ReadablePair third;
    ASSERT_TRUE(selector.addEventHandler(first.in.handle(), &a));
    ASSERT_TRUE(selector.addEventHandler(second.in.handle(), &b));
    ASSERT_TRUE(selector.addEventHandler(third.in.handle(), &c));
    b.action = [&](int) { selector.removeEventHandler(second.in.handle()); };
    selector.runOnce(100);
    selector.runOnce(100);
    int calls[4] = {};
    for (const auto& entry : log)
        ++calls[entry.first];
    EXPECT_EQ(calls[1], 2);
    EXPECT_EQ(calls[2], 1);
    EXPECT_EQ(calls[3], 2);
    EXPECT_FALSE(selector.hasEventHandler(second.in.handle()));
}

TEST_F(SelectorDeliveryTest, HandlerAddedDuringDeliveryJoinsTheNextCycle) {
    ASSERT_TRUE(selector.addEventHandler(first.in.handle(), &a));
    a.action = [&](int) {
        if (!selector.hasEventHandler(second.in.handle()))
            selector.addEventHandler(second.in.handle(), &b);
        selector.runOnce(0);  // nested: delivers nothing
    };
    selector.runOnce(100);
    EXPECT_EQ(log, (std::vector<std::pair<int, int>>{{1, EVENT_READ}}));
    selector.runOnce(100);
    EXPECT_EQ(readsOnly(log).size(), 3u);
}

// What a handler wants is asked anew every cycle: a descriptor it stops wanting reports nothing, and one
// it wants again reports what is still waiting on it.
TEST_F(SelectorDeliveryTest, EachCycleWatchesWhatTheHandlerWantsThen) {
    ASSERT_TRUE(selector.addEventHandler(first.in.handle(), &a));
    const std::vector<std::pair<int, int>> read{{1, EVENT_READ}};
    const std::vector<std::pair<int, int>> nothing;
    const std::vector<std::pair<int, int>> writable{{1, jx::net::EVENT_WRITE}};
    struct Row {
        int wanted;
        const std::vector<std::pair<int, int>>& expected;
    };
    for (const Row& row : {Row{EVENT_READ, read}, Row{0, nothing}, Row{jx::net::EVENT_WRITE, writable},
                           Row{EVENT_READ, read}, Row{0, nothing}}) {
        a.wanted = row.wanted;
        log.clear();
        selector.runOnce(row.expected.empty() ? 50 : 1000);
        EXPECT_EQ(readsOnly(log), row.expected) << "wanted " << row.wanted;
    }
}

// A descriptor is closed after its handler went, and the next socket gets the same number: the new
// handler hears about the new socket, and nothing is left over from the old one.
TEST_F(SelectorDeliveryTest, ANumberUsedAgainServesItsNewHandler) {
    auto old = std::make_unique<ReadablePair>();
    const int number = old->in.handle();
    ASSERT_TRUE(selector.addEventHandler(number, &a));
    selector.runOnce(100);
    selector.removeEventHandler(number);
    old.reset();
    ReadablePair again;
    // The lowest free numbers are handed out first; the pair takes the two the old one gave back.
    Socket& reused = again.in.handle() == number ? again.in : again.out;
    ASSERT_EQ(reused.handle(), number);
    if (&reused == &again.out) {
        Binary one("y");
        again.in.send(one, 0, 1);
        reused.poll(true, false, false, 2000);
    }
    log.clear();
    ASSERT_TRUE(selector.addEventHandler(number, &b));
    selector.runOnce(1000);
    EXPECT_EQ(readsOnly(log), (std::vector<std::pair<int, int>>{{2, EVENT_READ}}));
}

TEST(SelectorTest, RegistrationRules) {
    SocketEventSelector selector(1000);
    std::vector<std::pair<int, int>> log;
    Recorder idle{1, &log};
    idle.wanted = 0;
    EXPECT_FALSE(selector.addEventHandler(-1, &idle));
    EXPECT_FALSE(selector.addEventHandler(5, nullptr));
    // The table is keyed by number only: no real descriptors are needed to fill it.
    for (int fd = 0; fd < SocketEventSelector::JX_FD_LIMIT; ++fd)
        ASSERT_TRUE(selector.addEventHandler(fd, &idle));
    EXPECT_FALSE(selector.addEventHandler(SocketEventSelector::JX_FD_LIMIT, &idle));
    selector.removeEventHandler(7);
    EXPECT_FALSE(selector.hasEventHandler(7));
    EXPECT_TRUE(selector.addEventHandler(SocketEventSelector::JX_FD_LIMIT, &idle));
    EXPECT_FALSE(selector.addEventHandler(8, &idle));  // twice
    selector.removeEventHandler(123456);               // unknown: nothing happens
    // A held place counts as taken until it is given back.
    selector.removeEventHandler(9);
    ASSERT_TRUE(selector.holdPlace());
    EXPECT_FALSE(selector.holdPlace());
    EXPECT_FALSE(selector.addEventHandler(9, &idle));
    selector.releasePlace();
    EXPECT_TRUE(selector.addEventHandler(9, &idle));
    EXPECT_EQ(selector.handlerCount(), SocketEventSelector::JX_FD_LIMIT);
}

TEST(SelectorTest, IdleCycleSleepsItsTimeoutThenTicksHandlersThatPollNothing) {
    SocketEventSelector selector(1000);
    std::vector<std::pair<int, int>> log;
    Recorder idle{1, &log};
    idle.wanted = 0;
    ASSERT_TRUE(selector.addEventHandler(42, &idle));  // never polled, so any number will do
    const auto start = std::chrono::steady_clock::now();
    selector.runOnce(100);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_LT(waited, std::chrono::milliseconds(900));
    EXPECT_TRUE(log.empty());
    Timer::advanceTestClock(1000);
    selector.runOnce(100);
    EXPECT_EQ(log, (std::vector<std::pair<int, int>>{{1, 0}}));
}

TEST(SelectorTest, WaitNeverRunsPastTheNextTick) {
    SocketEventSelector selector(1000);
    Timer::advanceTestClock(950);
    const auto start = std::chrono::steady_clock::now();
    selector.runOnce(-1);  // no bound from the caller: the tick bounds it
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(SelectorTest, TicksStayOnAOneSecondGrid) {
    const uint32_t origin = Timer::now();
    SocketEventSelector selector(1000);
    std::vector<uint32_t> ticks;
    std::vector<std::pair<int, int>> log;
    Recorder r{1, &log};
    r.wanted = 0;
    r.action = [&](int events) {
        if (events == 0)
            ticks.push_back(Timer::now() - origin);
    };
    ASSERT_TRUE(selector.addEventHandler(3, &r));
    // Cycles of runOnce(100) that each run about 700 ms late (moved test clock plus the real wait).
    for (int i = 0; i < 10; ++i) {
        selector.runOnce(100);
        Timer::advanceTestClock(700);
    }
    // Fixed grid: the i-th tick comes in the first cycle after i seconds, so every whole second has
    // had its tick. Restarting the period at each late tick would have lost about a third of them.
    ASSERT_GE(ticks.size(), 6u);
    EXPECT_EQ(ticks.size(), ticks.back() / 1000u);
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i], (i + 1) * 1000u);
        EXPECT_LT(ticks[i], (i + 1) * 1000u + 900u);
    }
}

}  // namespace
