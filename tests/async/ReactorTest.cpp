/*
 * Tasks are posted to a Reactor and run by explicit runOnce calls on the same thread, with a
 * string recording their order. The cases cover draining, nested calls, the idle state and how
 * long runOnce may block.
 */
#include "jx/async/Reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "AsyncTestSupport.h"

namespace {

using jx::async::Reactor;

TEST(ReactorTest, PostRunsLaterInOrderIncludingTasksPostedByTasks) {
    Reactor reactor;
    std::string order;
    reactor.post([&] {
        order += "a";
        reactor.post([&] { order += "c"; });
    });
    reactor.post([&] { order += "b"; });
    // An empty task must neither crash the drain nor keep the reactor from becoming idle.
    reactor.post(nullptr);
    EXPECT_EQ(order, "");  // never inside post
    EXPECT_FALSE(reactor.idle());
    reactor.runOnce(0);
    EXPECT_EQ(order, "abc");  // one drain runs what the drain itself posted
    EXPECT_TRUE(reactor.idle());
}

TEST(ReactorTest, IdleIsFalseInsideRunOnce) {
    Reactor reactor;
    bool idleInside = true;
    // The queue is already empty when this runs; the running callback alone makes idle() false.
    reactor.post([&] { idleInside = reactor.idle(); });
    reactor.runOnce(0);
    EXPECT_FALSE(idleInside);
    EXPECT_TRUE(reactor.idle());
}

TEST(ReactorTest, RunOnceFromACallbackIsANoOp) {
    Reactor reactor;
    std::string order;
    reactor.post([&] {
        order += "a";
        reactor.post([&] { order += "c"; });
        reactor.runOnce(0);  // must not run "c" here, inside "a"
        order += "b";
    });
    reactor.runOnce(0);
    EXPECT_EQ(order, "abc");
}

TEST(ReactorTest, RunOnceWithNothingToDoReturnsAtOnceEvenUnbounded) {
    Reactor reactor;
    const auto start = std::chrono::steady_clock::now();
    // With no task or delay pending, nothing could ever end an unbounded sleep.
    reactor.runOnce(-1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(ReactorTest, RunOnceHonoursTheCallersBound) {
    Reactor reactor;
    const auto start = std::chrono::steady_clock::now();
    // Unlike -1, a positive bound is waited out in full even when nothing is pending.
    reactor.runOnce(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
