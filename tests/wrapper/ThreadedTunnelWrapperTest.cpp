#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "jx/core/File.h"
#include "jx/core/Timer.h"
#include "sdk/SdkTestSupport.h"
#include "tunnel_wrapper/BuildSettings.h"
#include "tunnel_wrapper/ThreadedTunnelWrapper.h"
#include "tunnel_wrapper/TunnelWrapper.h"

using jx::core::File;
using jx::core::String;

namespace {

const char* const kIgnoredLine =
    "[Wrapper] Another instance of the same config has been opened, and this instance has been ignored.";

class ThreadedTunnelWrapperTest : public testing::Test {
  protected:
    std::unique_ptr<tunnel::ThreadedTunnelWrapper> open(const char* accessKey = "key-1") {
        return std::make_unique<tunnel::ThreadedTunnelWrapper>(
            &m_log, tunnel::embeddedConfigText(), m_dir.str(), accessKey, "", "ios-sdk-4.0.4", true);
    }
    String lockPath(const char* accessKey = "key-1") const {
        // Built on the same storageBase() as the properties file, so each access key has its own
        // lock beside its own settings.
        return tunnel::TunnelWrapper::storageBase(m_dir.str(), accessKey) + ".lock";
    }
    // The test clock is reached through a static call and is not part of the fixture, so a shift
    // made by one test would otherwise carry over to the next.
    void TearDown() override { jx::core::Timer::resetTestClock(); }

    sdktest::TempDir m_dir;
    // Wrappers keep a pointer to this log. They are locals of the test bodies, so they are gone
    // before the fixture's members are.
    sdktest::RecordingLog m_log;
    sdktest::LauncherScript m_script;
};

TEST_F(ThreadedTunnelWrapperTest, OpensWhenAClientIsReadyAndHandsTheSettingsDown) {
    sdktest::ScriptedFactory factory(&m_script);
    auto wrapper = open();
    EXPECT_TRUE(wrapper->opened());
    EXPECT_EQ(String(""), wrapper->errorText());
    EXPECT_NE(std::this_thread::get_id(), m_script.createdOn);

    const tunnel::LauncherArgs& args = m_script.args;
    EXPECT_EQ(String("key-1"), args.launch.accessKey);
    EXPECT_EQ(String("ios-sdk-4.0.4"), args.launch.clientVersion);
    EXPECT_TRUE(args.launch.fastTick);
    EXPECT_EQ(tunnel::TunnelWrapper::storageBase(m_dir.str(), "key-1") + ".cfg", args.propertiesPath);
    EXPECT_EQ(String("http"), args.api.apiUrl.scheme());
    EXPECT_FALSE(args.api.hostGroups.isEmpty());
    EXPECT_TRUE(File::readFile(lockPath()).length() > 0);
    EXPECT_TRUE(m_script.tickedBeforeFirstCycle) << "the clients waited for a cycle before their first tick";

    wrapper.reset();
    EXPECT_EQ(1, m_script.destroyed.load());
    EXPECT_EQ(m_script.createdOn, m_script.destroyedOn);  // the clients go on the thread that made them
    EXPECT_EQ("[Launcher] All Clients Removed.", m_log.lines().back());
    EXPECT_FALSE(File::readFile(lockPath()).length() > 0);
}

TEST_F(ThreadedTunnelWrapperTest, StartUpOutcomes) {
    struct Row {
        const char* name;
        int clients;
        int readyAfterTicks;
        int readyLimit;
        const char* launcherText;
        const char* errorText;
        bool opened;
    } rows[] = {
        {"no clients: the launcher's reason", 0, 0, 1 << 30, "Target list is empty", "Target list is empty",
         false},
        // A failed start always says why.
        {"none ready within 12 s", 2, -1, 1 << 30, "", "No tunnel opened within 12 s", false},
        {"ready late, after 12 s", 1, 20, 1 << 30, "", "No tunnel opened within 12 s", false},
        {"none ready, the launcher's reason", 1, -1, 1 << 30, "Selected nothing", "Selected nothing", false},
        {"ready on the last cycles", 1, 9, 1 << 30, "", "", true},
        {"some ready: opened after the extra wait", 3, 0, 1, "", "", true},
        {"all ready one by one", 3, 2, 1 << 30, "", "", true},
    };
    for (const Row& row : rows) {
        sdktest::LauncherScript script;
        script.clients = row.clients;
        script.readyAfterTicks = row.readyAfterTicks;
        script.readyLimit = row.readyLimit;
        script.errorText = row.launcherText;
        script.clockPerTick = 1000;  // each cycle is a second of start-up time
        sdktest::ScriptedFactory factory(&script);
        auto wrapper = open();
        EXPECT_EQ(row.opened, wrapper->opened()) << row.name;
        EXPECT_EQ(String(row.errorText), wrapper->errorText()) << row.name;
        if (!row.opened) {
            // A failed start-up leaves nothing running: the launcher and the lock are gone.
            wrapper.reset();
            EXPECT_EQ(1, script.destroyed.load()) << row.name;
        }
        wrapper.reset();
        EXPECT_FALSE(File::readFile(lockPath()).length() > 0) << row.name;
    }
}

TEST_F(ThreadedTunnelWrapperTest, SecondWrapperForTheSameKeyIsIgnored) {
    sdktest::ScriptedFactory factory(&m_script);
    auto first = open();
    ASSERT_TRUE(first->opened());
    auto second = open();
    EXPECT_FALSE(second->opened());
    EXPECT_EQ(String("Another instance of the same config has been opened"), second->errorText());
    EXPECT_TRUE(m_log.contains(kIgnoredLine));
    EXPECT_EQ(1, m_script.created.load());
    second.reset();
    EXPECT_TRUE(first->opened());

    auto otherKey = open("key-2");
    EXPECT_TRUE(otherKey->opened());

    first.reset();
    auto again = open();
    EXPECT_TRUE(again->opened());
}

}  // namespace
