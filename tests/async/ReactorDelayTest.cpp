/*
 * Delays are armed on a plain Reactor, the test clock is moved by hand, and runOnce(0) delivers
 * what is due, so most cases need no real waiting. Callbacks append to a shared list, which shows
 * their order and their value: true for a delay that fired, false for one that was cancelled.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "AsyncTestSupport.h"
#include "jx/async/Reactor.h"
#include "jx/core/Timer.h"

namespace {

using jx::async::Reactor;
using jx::core::Timer;

class ReactorDelayTest : public jx::async::test::TestClockTest {
  protected:
    void TearDown() override {
        // The reactor must be idle before it is destroyed, so a delay left armed far in the future
        // fails here. The clock is reset only after this drain.
        EXPECT_TRUE(jx::async::test::runToIdle(reactor));
        TestClockTest::TearDown();
    }

    // Records each call as "<name>:<value>".
    std::function<void(bool)> record(const std::string& name) {
        // The name is captured by value because the callback runs after record() has returned.
        return [this, name](bool value) { calls.push_back(name + (value ? ":true" : ":false")); };
    }

    Reactor reactor;
    std::vector<std::string> calls;
};

TEST_F(ReactorDelayTest, ZeroDelayFiresWithTrueInTheSameRunOnce) {
    EXPECT_NE(reactor.delay(record("a"), 0), 0);
    EXPECT_TRUE(calls.empty());
    reactor.runOnce(0);
    EXPECT_EQ(calls, std::vector<std::string>{"a:true"});
}

TEST_F(ReactorDelayTest, FiresOnceItsTimeHasPassedAndNotBefore) {
    reactor.delay(record("a"), 60000);
    reactor.runOnce(0);
    Timer::advanceTestClock(59990);
    reactor.runOnce(0);
    EXPECT_TRUE(calls.empty());
    // 59990 + 10 reaches exactly the 60000 that were asked for.
    Timer::advanceTestClock(10);
    reactor.runOnce(0);
    EXPECT_EQ(calls, std::vector<std::string>{"a:true"});
}

TEST_F(ReactorDelayTest, DueDelaysFireInArmingOrder) {
    reactor.delay(record("late"), 300);
    reactor.delay(record("a"), 200);
    reactor.delay(record("b"), 100);
    // At 250 the delays of 200 and 100 are both due, and "a" comes first because it was armed
    // first, although "b" had the earlier deadline. "late" needs the further 50 to reach 300.
    Timer::advanceTestClock(250);
    reactor.runOnce(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:true", "b:true"}));
    Timer::advanceTestClock(50);
    reactor.runOnce(0);
    EXPECT_EQ(calls.back(), "late:true");
}

TEST_F(ReactorDelayTest, UnboundedRunOnceSleepsUntilTheNextDelay) {
    bool fired = false;
    reactor.delay([&](bool value) { fired = value; }, 20);
    // The clock is not advanced here, so the call really sleeps about 20 ms.
    reactor.runOnce(-1);
    EXPECT_TRUE(fired);
}

TEST_F(ReactorDelayTest, CancelCallsBackWithFalseAtTheNextDrainOnly) {
    const int id = reactor.delay(record("a"), 1000);
    reactor.cancelDelay(id);
    EXPECT_TRUE(calls.empty());
    // A cancelled delay keeps the reactor busy until its callback has been delivered.
    EXPECT_FALSE(reactor.idle());
    reactor.runOnce(0);
    EXPECT_EQ(calls, std::vector<std::string>{"a:false"});
    reactor.cancelDelay(id);  // no longer armed
    // Passing the original deadline must not call the callback a second time.
    Timer::advanceTestClock(1000);
    reactor.runOnce(0);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ReactorDelayTest, CancelOfZeroOrAnUnknownIdDoesNothing) {
    const int id = reactor.delay(record("a"), 10);
    reactor.cancelDelay(0);
    reactor.cancelDelay(id + 1);
    Timer::advanceTestClock(10);
    reactor.runOnce(0);
    EXPECT_EQ(calls, std::vector<std::string>{"a:true"});
}

TEST_F(ReactorDelayTest, EmptyCallbackOrNegativeTimeArmsNothing) {
    // 0 means that nothing was armed, so the callback will not be called, not even with false.
    EXPECT_EQ(reactor.delay(nullptr, 10), 0);
    EXPECT_EQ(reactor.delay(record("a"), -1), 0);
    EXPECT_TRUE(reactor.idle());
}

TEST_F(ReactorDelayTest, IdsOfLiveDelaysAreDistinctAndNeverZero) {
    std::set<int> ids;
    // The reactor does not run inside the loop, so all 100 delays are live together and no id can
    // be reused.
    for (int i = 0; i < 100; ++i)
        ids.insert(reactor.delay([](bool) {}, 0));
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST_F(ReactorDelayTest, CallbackMayArmAndCancelDelays) {
    int other = 0;
    reactor.delay(
        [&](bool) {
            calls.push_back("a:true");
            reactor.cancelDelay(other);
            reactor.delay(record("c"), 0);
        },
        0);
    // "b" is armed after the callback that cancels it, which therefore captures other by reference
    // and reads the id only when it runs. Two iterations follow, so the test does not fix which of
    // them delivers "b" and "c", only their order.
    other = reactor.delay(record("b"), 1000);
    reactor.runOnce(0);
    reactor.runOnce(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:true", "b:false", "c:true"}));
}

}  // namespace
