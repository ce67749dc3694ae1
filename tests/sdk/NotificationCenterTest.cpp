/*
 * Tests a notification center that calls handlers by name, synchronously on the posting thread.
 * Observers are identified by address alone, and one address may hold several registrations, which
 * are removed together. The single-threaded tests record labels and thread ids in the fixture,
 * while the concurrent test counts with atomics. Changes made by a handler take effect at once for
 * removals, but additions wait for the next post.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/NotificationCenter.h"

using tunnel::platform::NotificationCenter;

namespace {

// Handlers that record their label and the thread they ran on.
class NotificationCenterTest : public testing::Test {
  protected:
    // The handler writes to the fixture's vectors without a lock, so use it only where posts come
    // from one thread.
    NotificationCenter::Handler recorder(const std::string& label) {
        return [this, label] {
            m_calls.push_back(label);
            m_threads.push_back(std::this_thread::get_id());
        };
    }

    NotificationCenter m_center;
    std::vector<std::string> m_calls;
    std::vector<std::thread::id> m_threads;
    // Only the addresses matter; the values are not read.
    int m_a = 0, m_b = 0, m_c = 0;  // observer identities
};

TEST_F(NotificationCenterTest, PostCallsTheHandlersOfThatNameInOrderOnThePostingThread) {
    m_center.addObserver(&m_a, "x", recorder("a1"));
    m_center.addObserver(&m_b, "x", recorder("b"));
    m_center.addObserver(&m_a, "y", recorder("a-y"));
    m_center.addObserver(&m_a, "x", recorder("a2"));  // a second registration is a second call

    m_center.post("x");
    EXPECT_EQ((std::vector<std::string>{"a1", "b", "a2"}), m_calls);
    // Three equal ids show that the calls were made directly, not handed to another thread.
    EXPECT_EQ(std::vector<std::thread::id>(3, std::this_thread::get_id()), m_threads);

    m_calls.clear();
    m_center.post("z");
    EXPECT_TRUE(m_calls.empty());
    // Counts registrations, not distinct observers: m_a twice and m_b once make 3 for "x".
    EXPECT_EQ(3, m_center.observerCount("x"));
}

TEST_F(NotificationCenterTest, RemovingAnObserverDropsEveryRegistrationOfItAndNoOther) {
    m_center.addObserver(&m_a, "x", recorder("a-x"));
    m_center.addObserver(&m_b, "x", recorder("b-x"));
    m_center.addObserver(&m_a, "y", recorder("a-y"));
    m_center.removeObserver(&m_a);
    m_center.removeObserver(&m_c);  // never registered

    m_center.post("x");
    m_center.post("y");
    EXPECT_EQ((std::vector<std::string>{"b-x"}), m_calls);
    EXPECT_EQ(1, m_center.observerCount("x"));
    EXPECT_EQ(0, m_center.observerCount("y"));
}

TEST_F(NotificationCenterTest, AHandlerMayChangeTheObserversWhileAPostRuns) {
    // a removes b (registered after it) and itself, and adds c: this post calls neither b nor c.
    m_center.addObserver(&m_a, "x", [this] {
        m_calls.push_back("a");
        m_center.removeObserver(&m_b);
        m_center.removeObserver(&m_a);
        // The handler still uses its captured pointer after removing its own registration, so the
        // center must keep the callable alive until it returns.
        m_center.addObserver(&m_c, "x", recorder("c"));
    });
    m_center.addObserver(&m_b, "x", recorder("b"));

    m_center.post("x");
    EXPECT_EQ((std::vector<std::string>{"a"}), m_calls);
    m_center.post("x");
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), m_calls);
}

TEST_F(NotificationCenterTest, ThreadsAddPostAndRemoveAtTheSameTime) {
    constexpr int kThreads = 4;
    constexpr int kPosts = 200;
    // Sized once and never grown: the element addresses serve as observer identities, and atomics
    // cannot be moved.
    std::vector<std::atomic<int>> own(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([this, &own, i] {
            // A post from one thread also reaches the other threads' observers, so this counter
            // can be raised concurrently and must be atomic. The index is captured by value
            // because the loop goes on changing it.
            m_center.addObserver(&own[i], "x", [&own, i] { ++own[i]; });
            for (int n = 0; n < kPosts; ++n)
                m_center.post("x");
            m_center.removeObserver(&own[i]);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Each observer was registered during all of its own thread's posts, at least.
    for (int i = 0; i < kThreads; ++i)
        EXPECT_GE(own[i].load(), kPosts) << i;
    EXPECT_EQ(0, m_center.observerCount("x"));
}

}  // namespace
