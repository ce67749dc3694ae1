// A change of the device's network reaches the running session's launcher on the worker thread: posted
// by a host, or noticed by the network monitor in the network namespace the session started in.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "NetworkNamespace.h"
#include "SdkTestSupport.h"
#include "platform/INetworkMonitor.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "protect.h"
#include "service/ProtectLifecycle.h"

namespace {

using sdktest::openDescriptors;
using sdktest::waitFor;

using tunnel::ProtectLifecycle;
using tunnel::platform::kNetworkDidChangeNotification;
using tunnel::platform::NotificationCenter;

const char* const kConfig = R"({"access_key":"k","fast_tick_enabled":true})";

// The reactions queued so far have run once this returns.
void drainLifecycleQueue() {
    ProtectLifecycle::queue().runSync([] {});
}

class ProtectNetworkChangeTest : public sdktest::ExportedFunctionsTest {
  protected:
    sdktest::ScriptedFactory m_factory{&m_script};
};

TEST_F(ProtectNetworkChangeTest, APostedChangeReachesTheLauncherOnlyWhileStarted) {
    NotificationCenter::defaultCenter().post(kNetworkDidChangeNotification);
    drainLifecycleQueue();

    ASSERT_EQ(PROTECT_OK, protect_start(kConfig)) << protect_error();
    ASSERT_NE(ProtectLifecycle::networkMonitor(), nullptr);
    EXPECT_TRUE(ProtectLifecycle::networkMonitor()->isRunning());
    NotificationCenter::defaultCenter().post(kNetworkDidChangeNotification);
    drainLifecycleQueue();
    EXPECT_TRUE(waitFor([&] { return m_script.networkChanges.load() == 1; }, 5000));

    EXPECT_EQ(0, protect_stop());
    EXPECT_EQ(ProtectLifecycle::networkMonitor(), nullptr);
    NotificationCenter::defaultCenter().post(kNetworkDidChangeNotification);
    drainLifecycleQueue();
    EXPECT_EQ(1, m_script.networkChanges.load());
}

TEST_F(ProtectNetworkChangeTest, ANewAddressReachesTheLauncherAndStopLeavesNothingOpen) {
    sdktest::NetworkNamespace ns;
    if (!ns.isMade())
        GTEST_SKIP() << "needs root and a network namespace of its own (unshare CLONE_NEWNET)";
    drainLifecycleQueue();  // the queue's own thread exists before the count
    const int descriptors = openDescriptors();

    int code = -1;
    ns.run([&] { code = protect_start(kConfig); });  // the monitor listens in the namespace
    ASSERT_EQ(PROTECT_OK, code) << protect_error();
    ASSERT_TRUE(ns.ip({"addr", "add", "10.200.0.1/24", "dev", "lo"}));
    EXPECT_TRUE(waitFor([&] { return m_script.networkChanges.load() >= 1; }, 5000))
        << "the new address did not reach the launcher";

    EXPECT_EQ(0, protect_stop());
    EXPECT_EQ(ProtectLifecycle::networkMonitor(), nullptr);
    drainLifecycleQueue();
    EXPECT_EQ(openDescriptors(), descriptors) << "descriptors left over";
}

}  // namespace
