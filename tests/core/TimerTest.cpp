#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "jx/core/Timer.h"

using jx::core::Timer;

namespace {

// Real time also passes while a test runs; this much slack keeps the checks honest but not flaky.
constexpr int kSlack = 100;

class TimerTest : public ::testing::Test {
  protected:
    void TearDown() override { Timer::resetTestClock(); }
    static void moveClock(int64_t ms) { Timer::advanceTestClock(static_cast<uint32_t>(ms)); }
};

struct ElapsedCase {
    const char* name;
    int interval;
    int64_t movedMs;  // may be negative: the tick went backwards
    bool expired;
    int remaining;  // expected, minus up to kSlack of real time
};

class TimerElapsedTest : public TimerTest, public ::testing::WithParamInterface<ElapsedCase> {};

TEST_P(TimerElapsedTest, ExpiryAndRemainingFollowTheTick) {
    const ElapsedCase& c = GetParam();
    Timer timer(c.interval);
    moveClock(c.movedMs);
    EXPECT_EQ(timer.expired(), c.expired);
    EXPECT_LE(timer.remaining(), c.remaining);
    EXPECT_GE(timer.remaining(), c.remaining == 0 ? 0 : c.remaining - kSlack);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TimerElapsedTest,
    ::testing::Values(ElapsedCase{"zero_interval", 0, 0, true, 0},          // interval 0: always expired
                      ElapsedCase{"negative_interval", -5, 0, true, 0},     // negative stored as 0
                      ElapsedCase{"partway", 1000, 300, false, 700},        //
                      ElapsedCase{"at_the_boundary", 1000, 1000, true, 0},  // boundary counts as expired
                      ElapsedCase{"long_past", 1000, 5000, true, 0},        //
                      ElapsedCase{"clock_went_back", 1000, -60000, true, 0}),
    [](const ::testing::TestParamInfo<ElapsedCase>& info) {
        return std::string(info.param.name);
    });  // clock went back

TEST_F(TimerTest, IntervalZeroIsLeftAloneByResetAdvanceAndShorten) {
    Timer timer;
    timer.reset();
    timer.advance();
    timer.shorten(100);
    EXPECT_EQ(timer.interval(), 0);
    EXPECT_TRUE(timer.expired());
    EXPECT_EQ(timer.remaining(), 0);
}

TEST_F(TimerTest, AdvanceMovesToTheLastPeriodBoundary) {
    Timer timer(1000);
    moveClock(2500);
    ASSERT_TRUE(timer.expired());
    timer.advance();
    EXPECT_FALSE(timer.expired());
    EXPECT_LE(timer.remaining(), 500);
    EXPECT_GE(timer.remaining(), 500 - kSlack);
}

TEST_F(TimerTest, ResetRestartsThePeriod) {
    Timer timer(1000);
    moveClock(1500);
    timer.reset();
    EXPECT_FALSE(timer.expired());
    EXPECT_GE(timer.remaining(), 1000 - kSlack);
}

TEST_F(TimerTest, ShortenExpiresEarlier) {
    Timer timer(1000);
    timer.shorten(300);
    EXPECT_LE(timer.remaining(), 700);
    timer.shorten(-50);  // ignored
    EXPECT_GE(timer.remaining(), 700 - kSlack);
    moveClock(700);
    EXPECT_TRUE(timer.expired());
}

TEST_F(TimerTest, SetIntervalRestartsAndClampsNegative) {
    Timer timer(100);
    moveClock(500);
    timer.setInterval(1000);
    EXPECT_FALSE(timer.expired());
    timer.setInterval(-1);
    EXPECT_EQ(timer.interval(), 0);
    EXPECT_TRUE(timer.expired());
}

TEST_F(TimerTest, ComparisonsHoldAcrossTheWrapOfTheTick) {
    // Put the tick 300 ms before the 32-bit wrap.
    moveClock(static_cast<int64_t>(UINT32_MAX - Timer::now()) - 300);
    Timer timer(1000);
    moveClock(700);  // now past the wrap
    EXPECT_LT(Timer::now(), 1000u);
    EXPECT_FALSE(timer.expired());
    EXPECT_GE(timer.remaining(), 300 - kSlack);
    moveClock(400);
    EXPECT_TRUE(timer.expired());
}

TEST_F(TimerTest, AHeldClockMovesOnlyWithTheTestUntilReset) {
    Timer::holdTestClock();
    const uint32_t held = Timer::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Timer::now(), held);
    moveClock(5);
    EXPECT_EQ(Timer::now(), held + 5);
    Timer::resetTestClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(static_cast<int32_t>(Timer::now() - held), 20);
}

}  // namespace
