#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"

using tunnel::platform::SerialQueue;

namespace {

TEST(SerialQueueTest, RunsWorkOnItsOwnThreadAndReturnsWhenItFinished) {
    SerialQueue queue("test.queue");
    std::thread::id first, second;
    bool onQueue = false;
    queue.runSync([&] {
        first = std::this_thread::get_id();
        onQueue = queue.isCurrent();
    });
    queue.runSync([&] { second = std::this_thread::get_id(); });

    EXPECT_NE(std::this_thread::get_id(), first);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, QueuedWorkRunsInOrderWithoutTheCallerWaitingAndWhatItThrowsIsDropped) {
    std::vector<std::string> steps;
    {
        SerialQueue queue("test.queue");
        std::atomic<bool> release{false};
        // The first piece holds the queue, so the caller's return proves it did not wait.
        queue.runAsync([&] {
            while (!release)
                std::this_thread::yield();
            steps.push_back("first");
        });
        queue.runAsync([] { throw std::runtime_error("nobody waits for this"); });
        queue.runAsync([&] { steps.push_back("after the throw"); });
        release = true;
        queue.runSync([&] { steps.push_back("sync"); });
        queue.runAsync([&] { steps.push_back("before the end"); });
    }  // the destructor finishes what was queued
    EXPECT_EQ((std::vector<std::string>{"first", "after the throw", "sync", "before the end"}), steps);
}

TEST(SerialQueueTest, WorkSubmittedFromTheQueueItselfRunsInline) {
    SerialQueue queue("test.queue");
    std::vector<std::string> steps;
    queue.runSync([&] {
        steps.push_back("outer begins");
        // Waiting here for the queue's own thread would deadlock, as that thread is still busy
        // with the outer work.
        queue.runSync([&] { steps.push_back("inner"); });
        steps.push_back("outer ends");
    });
    EXPECT_EQ((std::vector<std::string>{"outer begins", "inner", "outer ends"}), steps);
}

TEST(SerialQueueTest, WhatTheWorkThrowsReachesTheCallerAndTheQueueGoesOn) {
    SerialQueue queue("test.queue");
    EXPECT_THROW(queue.runSync([] { throw std::runtime_error("failed"); }), std::runtime_error);
    bool ran = false;
    queue.runSync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(SerialQueueTest, WorkFromManyThreadsRunsOneAtATime) {
    SerialQueue queue("test.queue");
    constexpr int kThreads = 4;
    constexpr int kRuns = 50;
    int total = 0;  // unguarded: only the queue touches it
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kRuns; ++n) {
                queue.runSync([&] {
                    // The count exceeds 1 only while another closure is between its increment and
                    // decrement; the yield below gives such an overlap a chance to show.
                    if (++inside > 1)
                        overlapped = true;
                    ++total;
                    std::this_thread::yield();
                    --inside;
                });
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(overlapped.load());
    // 4 threads with 50 runs each make 200; updates lost to overlapping increments would leave
    // less.
    EXPECT_EQ(kThreads * kRuns, total);
}

}  // namespace
