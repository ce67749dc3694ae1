/*
 * Exercises an executor that runs posted tasks on a worker thread: their order, the moment it
 * counts as idle, empty tasks, concurrent posting and the end of its thread. Tasks record into
 * locals captured by reference, and the tests poll idle() through waitIdle before they read those
 * locals, so the results are complete when they are compared. Semaphores hold one task in the
 * middle of its run where a test must observe the busy state.
 */
#include "jx/async/ThreadExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTestSupport.h"
#include "jx/core/Semaphore.h"

namespace {

using jx::async::ThreadExecutor;

// Waits, bounded, for the executor to have finished everything.
bool waitIdle(ThreadExecutor& executor, int limitMs = 3000) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!executor.idle()) {
        // The deadline is looked at after idle() has said no, so an executor that is already idle
        // gives true even with a limit of 0.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ThreadExecutorTest, RunsTasksOneAtATimeInPostingOrderAwayFromTheCaller) {
    ThreadExecutor executor;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 50; ++i) {
        executor.post([&, i] {
            // fetch_add returns the count before the increment, so a value other than 0 means
            // another task was between its increment and its decrement.
            overlapped = overlapped || running.fetch_add(1) != 0;
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            running.fetch_sub(1);
        });
    }
    ASSERT_TRUE(waitIdle(executor));
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_FALSE(overlapped);
}

TEST(ThreadExecutorTest, IdleOnlyAfterThePostedTaskHasReturned) {
    ThreadExecutor executor;
    EXPECT_TRUE(executor.idle());
    jx::core::Semaphore started, release;
    executor.post([&] {
        started.signal(1);
        // The task stays here, and the executor busy, until the test signals; the limit lets the
        // task end without that signal.
        release.wait(5000);
    });
    EXPECT_FALSE(executor.idle());  // from post on, before the worker took it
    ASSERT_TRUE(started.wait(3000));
    EXPECT_FALSE(executor.idle());  // running
    release.signal(1);
    EXPECT_TRUE(waitIdle(executor));
}

TEST(ThreadExecutorTest, EmptyTaskIsIgnored) {
    ThreadExecutor executor;
    executor.post(nullptr);
    EXPECT_TRUE(executor.idle());
}

TEST(ThreadExecutorTest, PostIsSafeFromManyThreads) {
    ThreadExecutor executor;
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                executor.post([&] { ran.fetch_add(1); });
        });
    }
    // Joining first is needed for the count: the executor can be idle between two posts, and
    // waitIdle would then return before the 4 * 200 tasks were posted.
    for (std::thread& poster : posters)
        poster.join();
    EXPECT_TRUE(waitIdle(executor));
    EXPECT_EQ(ran.load(), 800);
}

// The worker is joined by the destructor: the process is back to its own threads.
TEST(ThreadExecutorTest, DestructionLeavesNoThreadBehind) {
    const std::set<std::string> before = jx::async::test::threadsNow();
    {
        ThreadExecutor executor;
        // Shows that a live executor does change the set of threads, without which the check after
        // the block would prove nothing.
        EXPECT_FALSE(jx::async::test::threadsBackTo(before, 0));
    }
    EXPECT_TRUE(jx::async::test::threadsBackTo(before));
}

}  // namespace
