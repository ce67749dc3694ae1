/*
 * Checks a pool whose worker threads run posted tasks and whose follow-ups run later, on the
 * thread that calls poll. A task may fill in the follow-up it is handed, and counts as pending
 * until poll has collected it, not just until it has run. The tests therefore poll in a loop until
 * the pending count drops. Where timing matters, atomic flags hold a task at a known point instead
 * of relying on speed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "jx/core/Thread.h"
#include "jx/util/TaskPool.h"

using jx::core::Thread;
using jx::util::TaskPool;

namespace {

// Polls a condition for at most five seconds.
template <typename Condition>
bool eventually(Condition condition) {
    // The condition is called again on every round, so it may do work itself. Several tests call
    // poll inside it to move the pool forward.
    for (int i = 0; i < 5000; ++i) {
        if (condition())
            return true;
        Thread::sleep(1);
    }
    return condition();
}

TEST(TaskPoolTest, PendingCountsUntilFollowUpsAreCollectedOnTheOwner) {
    TaskPool pool(2);
    std::atomic<int> ran{0};
    // Needs no lock, because only follow-ups touch it and those run inside poll on this thread.
    // The counter above is atomic because workers raise it.
    std::vector<int> collected;
    std::vector<std::thread::id> collectors;
    for (int i = 0; i < 3; ++i) {
        pool.post([&, i](TaskPool::FollowUp& followUp) {
            ++ran;
            // Copies i once more, because a reference would point into the task's own closure,
            // which may be gone by the time the follow-up runs.
            followUp = [&, i] {
                collected.push_back(i);
                collectors.push_back(std::this_thread::get_id());
            };
        });
    }
    ASSERT_TRUE(eventually([&] { return ran == 3; }));
    EXPECT_EQ(pool.pending(), 3);  // run, but not yet collected
    EXPECT_TRUE(collected.empty());

    ASSERT_TRUE(eventually([&] {
        pool.poll();
        return pool.pending() == 0;
    }));
    EXPECT_EQ(collected.size(), 3u);
    for (const auto& id : collectors)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(TaskPoolTest, FollowUpsRunInCompletionOrder) {
    // Needs two workers: the first task blocks one, and the second task could not finish without
    // the other.
    TaskPool pool(2);
    std::atomic<bool> releaseFirst{false};
    std::vector<int> order;
    pool.post([&](TaskPool::FollowUp& followUp) {
        while (!releaseFirst)
            Thread::sleep(1);
        followUp = [&] { order.push_back(1); };
    });
    pool.post([&](TaskPool::FollowUp& followUp) { followUp = [&] { order.push_back(2); }; });
    ASSERT_TRUE(eventually([&] {
        pool.poll();
        // One pending means that the second task has been collected while the first is still held.
        return pool.pending() == 1;
    }));
    releaseFirst = true;
    ASSERT_TRUE(eventually([&] {
        pool.poll();
        return pool.pending() == 0;
    }));
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(TaskPoolTest, EmptyFollowUpStillCountsAndEmptyTaskIsIgnored) {
    TaskPool pool(1);
    // An empty task is dropped at once and never becomes pending.
    pool.post(TaskPool::Task());
    EXPECT_EQ(pool.pending(), 0);
    pool.post([](TaskPool::FollowUp&) {});
    // Holds whether or not the worker has run the task yet, because only poll lowers the count.
    EXPECT_EQ(pool.pending(), 1);
    EXPECT_TRUE(eventually([&] {
        pool.poll();
        return pool.pending() == 0;
    }));
}

TEST(TaskPoolTest, WithoutThreadsPostsWaitForever) {
    std::atomic<bool> ran{false};
    {
        // With no workers nothing runs the task, and neither poll nor the destructor at the end of
        // this block runs it in their place.
        TaskPool pool(0);
        pool.post([&](TaskPool::FollowUp&) { ran = true; });
        Thread::sleep(20);
        pool.poll();
        EXPECT_EQ(pool.pending(), 1);
    }
    EXPECT_FALSE(ran.load());
}

TEST(TaskPoolTest, DestructionDropsQueuedTasksAndWaitsForRunningOnes) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<int> queuedRan{0};
    std::atomic<bool> followUpRan{false};
    // Held by pointer so that the test can choose the moment of destruction. The flags are
    // declared earlier and so outlive the pool.
    auto pool = std::make_unique<TaskPool>(1);
    pool->post([&](TaskPool::FollowUp& followUp) {
        started = true;
        while (!release)
            Thread::sleep(1);
        finished = true;
        followUp = [&] { followUpRan = true; };
    });
    // Without this wait the pool could be destroyed before the first task starts, and would drop
    // it too.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    for (int i = 0; i < 5; ++i)
        pool->post([&](TaskPool::FollowUp&) { ++queuedRan; });

    // Another thread must release the task, because this one is blocked in the destructor until
    // the running task ends.
    std::thread releaser([&] {
        Thread::sleep(30);
        release = true;
    });
    pool.reset();
    releaser.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(queuedRan.load(), 0);
    // The follow-up was set, but no poll came after it, so it is dropped with the pool.
    EXPECT_FALSE(followUpRan.load());
}

TEST(TaskPoolTest, IdleWorkersStopOnDestruction) {
    // Tries a single worker and several, since each of them has to be woken to stop.
    for (int threads : {1, 3}) {
        TaskPool pool(threads);
        pool.post([](TaskPool::FollowUp&) {});
        ASSERT_TRUE(eventually([&] {
            pool.poll();
            return pool.pending() == 0;
        }));
    }  // each destructor returns only once every worker has stopped
    SUCCEED();
}

}  // namespace
