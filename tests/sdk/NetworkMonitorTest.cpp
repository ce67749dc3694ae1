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

struct ChangeRow {
    const char* name;
    std::vector<std::vector<std::string>> before;  // set up before the monitor starts
    std::vector<std::string> change;
};

class NetworkMonitorTest : public ::testing::TestWithParam<ChangeRow> {};

TEST_P(NetworkMonitorTest, ReportsTheChangeAndStopsLeavingNothingOpen) {
    const ChangeRow& row = GetParam();
    sdktest::NetworkNamespace ns;
    if (!ns.isMade())
        GTEST_SKIP() << "needs root and a network namespace of its own (unshare CLONE_NEWNET)";
    for (const std::vector<std::string>& words : row.before)
        ASSERT_TRUE(ns.ip(words));

    const int descriptors = openDescriptors();
    std::atomic<int> changes{0};
    NetworkMonitor monitor([&] { ++changes; });
    bool started = false;
    ns.run([&] { started = monitor.start(); });  // its socket listens in the namespace
    ASSERT_TRUE(started);
    EXPECT_TRUE(monitor.isRunning());

    ASSERT_TRUE(ns.ip(row.change));
    EXPECT_TRUE(waitFor([&] { return changes.load() > 0; }, 5000)) << "no notice of the change";

    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_EQ(openDescriptors(), descriptors) << "the socket or the wake-up stayed open";
    // Stopped twice, started again: the same.
    monitor.stop();
    ns.run([&] { started = monitor.start(); });
    EXPECT_TRUE(started);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkMonitorTest,
    ::testing::Values(ChangeRow{"NewAddress", {}, {"addr", "add", "10.200.0.1/24", "dev", "lo"}},
                      ChangeRow{"NewDefaultRoute",
                                {{"link", "set", "lo", "up"}, {"addr", "add", "10.200.0.1/24", "dev", "lo"}},
                                {"route", "add", "default", "via", "10.200.0.2", "dev", "lo"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkMonitorStopTest, StopsAtOnceWhenNothingChanges) {
    NetworkMonitor monitor([] {});
    ASSERT_TRUE(monitor.start());
    EXPECT_TRUE(monitor.start()) << "a running monitor starts once";
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
}

}  // namespace
