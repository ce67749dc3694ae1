#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "SdkTestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "protect.h"
#include "service/ProtectLifecycle.h"
#include "service/SdkSession.h"

using tunnel::platform::kDidEnterBackgroundNotification;
using tunnel::platform::kWillEnterForegroundNotification;
using tunnel::platform::NotificationCenter;

namespace {

const char* const kConfig = R"({"access_key":"k","fast_tick_enabled":true})";
// Differs from kConfig only in the keep switch, so a different outcome is due to that switch.
const char* const kKeepConfig =
    R"({"access_key":"k","fast_tick_enabled":true,"lifecycle_keep_enabled":true})";

// The host application's notifications, posted to the static build's default centre as a host would.
class ProtectLifecycleTest : public sdktest::ExportedFunctionsTest {
  protected:
    static void post(const char* name) { NotificationCenter::defaultCenter().post(name); }
    // Adds up both names, so one installed lifecycle observer counts as 2.
    static int observers() {
        NotificationCenter& center = NotificationCenter::defaultCenter();
        return center.observerCount(kDidEnterBackgroundNotification) +
               center.observerCount(kWillEnterForegroundNotification);
    }

    // Serves the tests that use the fixture's script; tests with several rows set up a fresh
    // script and factory for each.
    sdktest::ScriptedFactory m_factory{&m_script};
};

TEST_F(ProtectLifecycleTest, BackgroundTearsDownUnlessKeptAndForegroundRebuildsTheSameSession) {
    struct Row {
        const char* config;
        bool keptInBackground;
    } rows[] = {{kConfig, false}, {kKeepConfig, true}};
    for (const Row& row : rows) {
        sdktest::LauncherScript script;
        sdktest::ScriptedFactory factory(&script);
        ASSERT_EQ(PROTECT_OK, protect_start(row.config)) << row.config;
        // A copy, because the rebuild fills script.args again; a reference would compare the new
        // arguments with themselves.
        const tunnel::LauncherArgs first = script.args;

        post(kDidEnterBackgroundNotification);
        EXPECT_EQ(row.keptInBackground ? 0 : 1, script.destroyed.load()) << row.config;
        EXPECT_EQ(row.keptInBackground, tunnel::session::hasApplication()) << row.config;
        // Still true after the launcher is torn down, which is what lets the foreground
        // notification rebuild it.
        EXPECT_TRUE(tunnel::session::started()) << row.config;

        // Kept or not, the session is started again from the saved arguments.
        post(kWillEnterForegroundNotification);
        // Both rows end with two created and one destroyed. Without the switch the first launcher
        // goes in the background; with it, the first launcher goes when the foreground replaces
        // it.
        EXPECT_EQ(2, script.created.load()) << row.config;
        EXPECT_EQ(1, script.destroyed.load()) << row.config;
        EXPECT_TRUE(tunnel::session::hasApplication()) << row.config;
        EXPECT_EQ(first.launch.accessKey, script.args.launch.accessKey) << row.config;
        EXPECT_TRUE(script.args.launch.fastTick) << row.config;
        EXPECT_EQ(first.propertiesPath, script.args.propertiesPath) << row.config;
        protect_stop();
    }
}

TEST_F(ProtectLifecycleTest, AfterStopNeitherNotificationDoesAnything) {
    // The suspended case stops a session whose launcher is already gone. The stop must still end
    // it, or the later foreground notification would rebuild it and raise the count to 2.
    for (bool suspended : {false, true}) {
        sdktest::LauncherScript script;
        sdktest::ScriptedFactory factory(&script);
        ASSERT_EQ(PROTECT_OK, protect_start(kConfig));
        if (suspended)
            post(kDidEnterBackgroundNotification);
        protect_stop();

        post(kDidEnterBackgroundNotification);
        post(kWillEnterForegroundNotification);
        EXPECT_EQ(1, script.created.load()) << suspended;
        EXPECT_EQ(1, script.destroyed.load()) << suspended;
        EXPECT_FALSE(tunnel::session::hasApplication()) << suspended;
        EXPECT_FALSE(tunnel::session::started()) << suspended;
        EXPECT_EQ(0, observers()) << suspended;
    }
}

TEST_F(ProtectLifecycleTest, FailedRebuildSaysWhyOnStandardErrorAndTheNextForegroundTriesAgain) {
    ASSERT_EQ(PROTECT_OK, protect_start(kConfig));
    post(kDidEnterBackgroundNotification);
    // Changed only after the successful start, so the failure hits the rebuild alone.
    m_script.clients = 0;
    m_script.errorText = "Target list is empty";

    testing::internal::CaptureStderr();
    post(kWillEnterForegroundNotification);
    EXPECT_EQ("[PROTECT] lifecycle rebuild failed rc=1009 Target list is empty\n",
              testing::internal::GetCapturedStderr());
    // The reason is also left for the host to ask, as no return code reaches it from a
    // notification.
    EXPECT_EQ(std::string("Target list is empty"), protect_error());
    EXPECT_FALSE(tunnel::session::hasApplication());
    // The failed rebuild does not end the session, so a later foreground notification can try
    // again.
    EXPECT_TRUE(tunnel::session::started());

    m_script.clients = 1;
    m_script.errorText = "";
    testing::internal::CaptureStderr();
    post(kWillEnterForegroundNotification);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(tunnel::session::hasApplication());
    // The initial start, the failed rebuild and the successful one: a failed attempt also creates
    // a launcher.
    EXPECT_EQ(3, m_script.created.load());
}

TEST_F(ProtectLifecycleTest, TheObserverIsRegisteredOnlyOnceAtATime) {
    ASSERT_EQ(PROTECT_ERR_INVALID_CONFIG, protect_start("[]"));
    // A refused config installs no observer.
    EXPECT_EQ(0, observers());
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(PROTECT_OK, protect_start(kConfig));
        // This refused start must not register again, or the count below would be 4 instead of 2.
        ASSERT_EQ(PROTECT_ERR_ALREADY_STARTED, protect_start(kConfig));
        EXPECT_EQ(2, observers()) << cycle;  // one per notification name
        EXPECT_TRUE(tunnel::ProtectLifecycle::shared().installed());

        // One registration, so one rebuild: the previous launcher goes and one new one comes.
        const int created = m_script.created.load();
        // The count is compared with its value just before this post because it grows across
        // cycles: 1 to 2 in the first, 3 to 4 in the second.
        post(kWillEnterForegroundNotification);
        EXPECT_EQ(created + 1, m_script.created.load()) << cycle;

        protect_stop();
        EXPECT_EQ(0, observers()) << cycle;
        EXPECT_FALSE(tunnel::ProtectLifecycle::shared().installed());
    }
}

TEST_F(ProtectLifecycleTest, ANotificationPostedFromTheLifecycleQueueIsHandledInline) {
    ASSERT_EQ(PROTECT_OK, protect_start(kConfig));
    // Waiting for the queue from the queue would never end; the reaction runs in place instead.
    tunnel::ProtectLifecycle::queue().runSync([] { post(kWillEnterForegroundNotification); });
    // The second launcher already exists when runSync returns, so the rebuild was not queued for
    // later.
    EXPECT_EQ(2, m_script.created.load());
    EXPECT_TRUE(tunnel::session::hasApplication());
}

// The platform posts from threads of its own whenever the application moves, also while the host starts
// and stops: each reaction finds a whole session or none, and the last stop leaves nothing behind.
TEST_F(ProtectLifecycleTest, NotificationsRacingStartAndStopLeaveNothingBehind) {
    std::atomic<bool> done{false};
    std::thread platform([&] {
        while (!done) {
            post(kDidEnterBackgroundNotification);
            post(kWillEnterForegroundNotification);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(PROTECT_OK, protect_start(kConfig)) << round;
        // Leaves time for notifications to arrive while the session is up. No check depends on how
        // many do.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(0, protect_stop()) << round;
    }
    done = true;
    // Joined before the counts are read, so no post is still running while they are compared.
    platform.join();
    // Ten starts give at least ten launchers; rebuilds caused by the other thread may add more.
    EXPECT_GE(m_script.created.load(), 10);
    EXPECT_EQ(m_script.created.load(), m_script.destroyed.load());
    EXPECT_FALSE(tunnel::session::hasApplication());
    EXPECT_EQ(0, observers());
}

}  // namespace
