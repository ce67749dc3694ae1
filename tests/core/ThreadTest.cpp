#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "InvariantTestSupport.h"
#include "jx/core/Assert.h"
#include "jx/core/Exception.h"
#include "jx/core/File.h"
#include "jx/core/Thread.h"
#include "jx/core/Timer.h"

using jx::core::Thread;

namespace {

// Polls a condition for at most five seconds.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition())
            return true;
        Thread::sleep(1);
    }
    // One more check after the last sleep, so a condition that came true during that sleep still
    // counts.
    return condition();
}

TEST(ThreadLifecycle, RunsTheCallableOnAnotherThreadAndCanRunAgain) {
    Thread thread;
    std::atomic<int> runs{0};
    // Needs no atomic, because the test reads it after join(-1) has waited for the callable to
    // finish.
    std::thread::id worker;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(thread.run([&] {
            worker = std::this_thread::get_id();
            ++runs;
        }));
        thread.join(-1);
        EXPECT_EQ(thread.state(), Thread::State::STOPPED);
    }
    EXPECT_EQ(runs.load(), 2);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(ThreadLifecycle, RunOnARunningThreadFailsAndStartsNothing) {
    Thread thread;
    std::atomic<int> starts{0};
    auto loop = [&] {
        // Counted before the state is looked at, so the run is seen even if the stop request
        // arrives before the loop begins.
        ++starts;
        while (thread.state() != Thread::State::STOPPING)
            Thread::sleep(1);
    };
    ASSERT_TRUE(thread.run(loop));
    // Nothing waits in between, so run has to set RUNNING before it returns.
    EXPECT_EQ(thread.state(), Thread::State::RUNNING);
    EXPECT_FALSE(thread.run(loop));
    thread.join(-1);
    EXPECT_EQ(starts.load(), 1);
}

TEST(ThreadLifecycle, JoinZeroOnlyRequestsTheStopAndJoinForeverWaits) {
    Thread thread;
    // Holds the callable back until the test allows it to return, so both timed joins are certain
    // to run out.
    std::atomic<bool> release{false};
    std::atomic<bool> sawStopping{false};
    std::atomic<bool> returned{false};
    ASSERT_TRUE(thread.run([&] {
        while (!release)
            Thread::sleep(1);
        sawStopping = thread.state() == Thread::State::STOPPING;
        returned = true;
    }));

    thread.join(0);
    EXPECT_EQ(thread.state(), Thread::State::STOPPING);
    EXPECT_FALSE(returned.load());
    thread.join(20);  // a short time-out also leaves it running
    EXPECT_EQ(thread.state(), Thread::State::STOPPING);

    // Has to come before join(-1), which would otherwise wait forever.
    release = true;
    thread.join(-1);
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(sawStopping.load());
    EXPECT_EQ(thread.state(), Thread::State::STOPPED);
}

TEST(ThreadLifecycle, JoinAfterTheCallableFinishedLeavesItStopped) {
    Thread thread;
    ASSERT_TRUE(thread.run([] {}));
    // Waits without join, so that join(0) meets a callable that has already ended. It must not
    // turn STOPPED back into STOPPING.
    ASSERT_TRUE(eventually([&] { return thread.state() == Thread::State::STOPPED; }));
    thread.join(0);
    EXPECT_EQ(thread.state(), Thread::State::STOPPED);
    EXPECT_TRUE(thread.run([] {}));  // the unconsumed final signal does not confuse the next start
    thread.join(-1);
    EXPECT_EQ(thread.state(), Thread::State::STOPPED);
}

TEST(ThreadLifecycle, DestructorWaitsForTheCallable) {
    std::atomic<bool> returned{false};
    {
        // The inner scope destroys the thread before the flag is checked. The callable leaves its
        // loop on STOPPING, so the destructor has to request the stop as well as wait.
        Thread thread;
        ASSERT_TRUE(thread.run([&] {
            while (thread.state() != Thread::State::STOPPING)
                Thread::sleep(1);
            returned = true;
        }));
    }
    EXPECT_TRUE(returned.load());
}

TEST(ThreadLifecycle, SleepOfZeroOrLessReturnsAtOnce) {
    Thread::sleep(0);
    Thread::sleep(-100);
    SUCCEED();
}

struct UnhandledCase {
    const char* name;
    void (*thrower)();
    const char* report;  // regular expression
};

class ThreadUnhandledTest : public ::testing::TestWithParam<UnhandledCase> {};

TEST_P(ThreadUnhandledTest, ReportsToTheAssertionHandlerAndEnds) {
    jx::test::useThreadsafeDeathTests();
    const UnhandledCase& c = GetParam();
    const std::string expected =
        std::string("\\[") + c.report + "\\|" + jx::core::File::executablePath().utf8() + "\\|-1\\]";
    EXPECT_EXIT(
        {
            jx::core::setAssertHandler(&jx::test::reportToStderr);
            Thread thread;
            thread.run(c.thrower);
            thread.join(-1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), expected);
}

// The double matches none of the specially reported types and so shows the fallback text
// "unknown".
INSTANTIATE_TEST_SUITE_P(
    Kinds, ThreadUnhandledTest,
    ::testing::Values(
        UnhandledCase{"Core", [] { throw jx::core::NotSupportException("x"); },
                      "Unhandled thread exception: \\[JX Exception: .*\\] NotSupportException. 'x' is not "
                      "supported."},
        UnhandledCase{"Int", [] { throw 7; }, "Unhandled thread exception: int\\(7\\)"},
        UnhandledCase{"Text", [] { throw "bad state"; }, "Unhandled thread exception: bad state"},
        UnhandledCase{"Other", [] { throw 1.5; }, "Unhandled thread exception: unknown"}),
    [](const ::testing::TestParamInfo<UnhandledCase>& info) { return std::string(info.param.name); });

}  // namespace
