/*
 * Checks a queue shared between threads: order, timed pops, clearing, and the loss or duplication
 * of items under contention. pop reports success by its result and delivers through an output
 * argument, which a failed pop leaves alone. The threaded test compares a count and a sum after
 * joining its threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "jx/core/AtomicQueue.h"

using jx::core::AtomicQueue;

namespace {

TEST(AtomicQueueTest, KeepsOrderAndTimesOutWhenEmpty) {
    AtomicQueue<std::string> queue;
    std::string out = "untouched";
    EXPECT_FALSE(queue.pop(out, 0));
    EXPECT_FALSE(queue.pop(out, 10));
    EXPECT_EQ(out, "untouched");

    queue.push("a");
    queue.push("b");
    ASSERT_TRUE(queue.pop(out, 0));
    EXPECT_EQ(out, "a");
    // An item is already waiting, so the pop with -1 succeeds here without needing a timeout.
    ASSERT_TRUE(queue.pop(out, -1));
    EXPECT_EQ(out, "b");
    EXPECT_FALSE(queue.pop(out, 0));
}

TEST(AtomicQueueTest, ClearDropsEverything) {
    AtomicQueue<int> queue;
    for (int i = 0; i < 5; ++i)
        queue.push(i);
    queue.clear();
    int out = -1;
    EXPECT_FALSE(queue.pop(out, 0));
    queue.push(9);  // still usable
    ASSERT_TRUE(queue.pop(out, 0));
    EXPECT_EQ(out, 9);
}

TEST(AtomicQueueTest, ManyProducersAndConsumersLoseNothing) {
    AtomicQueue<int> queue;
    constexpr int kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&] {
            for (int i = 1; i <= kPerProducer; ++i)
                queue.push(i);
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            int value = 0;
            // A consumer can see the count one short while the other takes the last item; the 200
            // limit then ends its pop and its loop.
            while (taken < 2 * kPerProducer && queue.pop(value, 200)) {
                sum += value;
                ++taken;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken.load(), 2 * kPerProducer);
    // Each producer pushes 1 to 2000, which adds up to 2001000, so two give 4002000. The sum would
    // expose an item lost and another taken twice, which the count alone would miss.
    EXPECT_EQ(sum.load(), 2L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
