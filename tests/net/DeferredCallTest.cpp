/*
 * Checks when a posted function runs and when it doesn't. A DeferredCall holds at most one pending
 * function, which the selector runs in its next cycle; posting again replaces it, and cancelling
 * or destroying the holder drops it. Each test posts functions that append a number to `ran`,
 * drives cycles by hand and compares the numbers, so both order and count are checked. The last
 * tests change or destroy holders from inside a running call.
 */
#include "jx/net/DeferredCall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "jx/net/SocketEventSelector.h"

namespace {

using jx::net::DeferredCall;
using jx::net::SocketEventSelector;

// The tick is far away: only deferred calls happen.
class DeferredCallTest : public ::testing::Test {
  protected:
    // 3600000 ms is one hour, far beyond the length of a test.
    SocketEventSelector selector{3600000};
    std::vector<int> ran;
};

TEST_F(DeferredCallTest, RunsOnTheNextCycleInPostOrderWithoutWaiting) {
    DeferredCall first(&selector);
    DeferredCall second(&selector);
    // Posted in the opposite order of construction, so the result {2, 1} can only come from the
    // order of posting.
    second.post([this] { ran.push_back(2); });
    first.post([this] { ran.push_back(1); });
    EXPECT_TRUE(ran.empty());
    const auto start = std::chrono::steady_clock::now();
    // The cycle may wait up to 5 s, but a pending call must cut that wait short.
    selector.runOnce(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "waited in poll";
    EXPECT_EQ(ran, (std::vector<int>{2, 1}));
    EXPECT_FALSE(first.isPending());
    // A second cycle shows that a function runs once and isn't kept.
    selector.runOnce(0);
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(DeferredCallTest, APostReplacesTheFunctionNotYetRun) {
    DeferredCall call(&selector);
    call.post([this] { ran.push_back(1); });
    call.post([this] { ran.push_back(2); });
    selector.runOnce(0);
    EXPECT_EQ(ran, (std::vector<int>{2}));
}

TEST_F(DeferredCallTest, CancelAndDestructionDropThePendingCall) {
    DeferredCall cancelled(&selector);
    cancelled.post([this] { ran.push_back(1); });
    cancelled.cancel();
    auto destroyed = std::make_unique<DeferredCall>(&selector);
    destroyed->post([this] { ran.push_back(2); });
    destroyed.reset();
    selector.runOnce(0);
    EXPECT_TRUE(ran.empty());
}

TEST_F(DeferredCallTest, ACallMayDestroyAnotherOfTheSameCycleOrPostItselfForTheNext) {
    auto victim = std::make_unique<DeferredCall>(&selector);
    DeferredCall killer(&selector);
    DeferredCall again(&selector);
    // The killer is posted before the victim and so runs first; the cycle must then skip a holder
    // that was destroyed while it was already due.
    killer.post([&] { victim.reset(); });
    victim->post([this] { ran.push_back(1); });
    again.post([&] {
        ran.push_back(2);
        // This replaces the function that is running at this moment. The new one waits for the
        // next cycle, so a call that keeps posting itself can't trap the selector in one cycle.
        again.post([this] { ran.push_back(3); });
    });
    selector.runOnce(0);
    EXPECT_EQ(ran, (std::vector<int>{2}));
    selector.runOnce(0);
    EXPECT_EQ(ran, (std::vector<int>{2, 3}));
}

TEST_F(DeferredCallTest, ACallMayDestroyItsOwnHolder) {
    auto self = std::make_unique<DeferredCall>(&selector);
    self->post([&] {
        // The lambda still uses its captures after its holder is gone, so the running function
        // must not live inside the holder.
        self.reset();
        ran.push_back(1);
    });
    selector.runOnce(0);
    EXPECT_EQ(ran, (std::vector<int>{1}));
}

}  // namespace
