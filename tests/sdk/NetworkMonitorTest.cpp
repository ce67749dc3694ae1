#include "platform/NetworkMonitor.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "NetworkNamespace.h"

namespace {

using sdktest::openDescriptors;
using sdktest::waitFor;

using tunnel::platform::NetworkMonitor;

using Words = std::vector<std::string>;

struct ChangeRow {
    const char* name;
    std::vector<Words> before;  // set up before the monitor starts
    std::vector<Words> change;
    bool notices;  // false: the change is only a refresh of what the monitor knows
};

// Long enough for a notice the monitor took for a change to have arrived.
constexpr int kNoNoticeWaitMs = 500;

class NetworkMonitorTest : public ::testing::TestWithParam<ChangeRow> {};

TEST_P(NetworkMonitorTest, ReportsTheChangeAndStopsLeavingNothingOpen) {
    const ChangeRow& row = GetParam();
    sdktest::NetworkNamespace ns;
    if (!ns.isMade())
        GTEST_SKIP() << "needs root and a network namespace of its own (unshare CLONE_NEWNET)";
    for (const Words& words : row.before)
        ASSERT_TRUE(ns.ip(words));

    const int descriptors = openDescriptors();
    std::atomic<int> changes{0};
    NetworkMonitor monitor([&] { ++changes; }, 0);
    bool started = false;
    ns.run([&] { started = monitor.start(); });  // its socket listens in the namespace
    ASSERT_TRUE(started);
    EXPECT_TRUE(monitor.isRunning());

    for (const Words& words : row.change)
        ASSERT_TRUE(ns.ip(words));
    if (row.notices) {
        EXPECT_TRUE(waitFor([&] { return changes.load() > 0; }, 5000)) << "no notice of the change";
    } else {
        EXPECT_FALSE(waitFor([&] { return changes.load() > 0; }, kNoNoticeWaitMs))
            << "a refresh was a change";
        // Still listening: a new address after the refreshes is one.
        ASSERT_TRUE(ns.ip({"addr", "add", "10.200.0.9/24", "dev", "lo"}));
        EXPECT_TRUE(waitFor([&] { return changes.load() > 0; }, 5000)) << "no notice of a new address";
    }

    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_EQ(openDescriptors(), descriptors) << "the socket or the wake-up stayed open";
    // Stopped twice, started again: the same.
    monitor.stop();
    ns.run([&] { started = monitor.start(); });
    EXPECT_TRUE(started);
}

const Words kLoUp{"link", "set", "lo", "up"};
const Words kAddress{"addr", "add", "10.200.0.1/24", "dev", "lo"};
const Words kDefaultRoute{"route", "add", "default", "via", "10.200.0.2", "dev", "lo"};
// What a DHCP renewal does: the same address, new lifetimes.
const Words kRenewal{"addr",      "change", "10.200.0.1/24", "dev", "lo",
                     "valid_lft", "300",    "preferred_lft", "300"};

INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkMonitorTest,
    ::testing::Values(ChangeRow{"NewAddress", {}, {kAddress}, true},
                      ChangeRow{"NewDefaultRoute", {kLoUp, kAddress}, {kDefaultRoute}, true},
                      ChangeRow{"AddressRefreshed", {kAddress}, {kRenewal, kRenewal, kRenewal}, false},
                      ChangeRow{"DefaultRouteToAnotherGateway",
                                {kLoUp, kAddress, kDefaultRoute},
                                {{"route", "replace", "default", "via", "10.200.0.3", "dev", "lo"}},
                                true},
                      ChangeRow{"AddressRemovedAndBack",
                                {kAddress},
                                {{"addr", "del", "10.200.0.1/24", "dev", "lo"}, kAddress},
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// Changes closer together than the quiet interval: the first is reported at once, the rest once, when
// the interval has passed.
TEST(NetworkMonitorQuietTest, ChangesWithinTheQuietIntervalAreReportedOnceAfterIt) {
    constexpr int kQuietMs = 2000;
    sdktest::NetworkNamespace ns;
    if (!ns.isMade())
        GTEST_SKIP() << "needs root and a network namespace of its own (unshare CLONE_NEWNET)";
    std::atomic<int> changes{0};
    NetworkMonitor monitor([&] { ++changes; }, kQuietMs);
    bool started = false;
    ns.run([&] { started = monitor.start(); });
    ASSERT_TRUE(started);

    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(ns.ip({"addr", "add", "10.200.0.1/24", "dev", "lo"}));
    ASSERT_TRUE(waitFor([&] { return changes.load() == 1; }, 5000));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.200.0.2/24", "dev", "lo"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.200.0.3/24", "dev", "lo"}));
    if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(kQuietMs / 2)) {
        EXPECT_EQ(1, changes.load()) << "a change within the quiet interval was reported at once";
    }
    EXPECT_TRUE(waitFor([&] { return changes.load() == 2; }, kQuietMs + 5000)) << "the held change was lost";
    EXPECT_FALSE(waitFor([&] { return changes.load() > 2; }, kNoNoticeWaitMs))
        << "held changes reported twice";
    monitor.stop();
}

TEST(NetworkMonitorStopTest, StopsAtOnceWhenNothingChanges) {
    NetworkMonitor monitor([] {});
    ASSERT_TRUE(monitor.start());
    EXPECT_TRUE(monitor.start()) << "a running monitor starts once";
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
}

}  // namespace
