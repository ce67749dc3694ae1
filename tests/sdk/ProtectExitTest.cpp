// A process that ends with exit() while a session runs takes the library's objects down in an order in
// which nothing reaches one already gone: a network notice posted during exit(), as the network
// monitor's thread may post until it is stopped, still finds the lifecycle queue and the session.
#include <gtest/gtest.h>

#include <cstdlib>

#include "SdkTestSupport.h"
#include "platform/NotificationCenter.h"
#include "protect.h"

namespace {

using tunnel::platform::kNetworkDidChangeNotification;
using tunnel::platform::NotificationCenter;

void postNetworkChange() {
    NotificationCenter::defaultCenter().post(kNetworkDidChangeNotification);
}

// Runs in a process of its own, where the library's static objects are made for the first time here.
void exitWithANoticeDuringIt() {
    // Static, so it goes after everything made below it: the session's storage.
    static sdktest::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    static sdktest::LauncherScript script;
    static sdktest::ScriptedFactory factory(&script);
    if (protect_start(R"({"access_key":"exit-key"})") != PROTECT_OK)
        std::_Exit(2);
    // Exit handlers and static objects go in the reverse order of their making: this notice comes after
    // everything made so far is still there, and before whatever the notice below makes first.
    std::atexit(postNetworkChange);
    postNetworkChange();
    std::exit(0);
}

TEST(ProtectExitTest, ANoticeDuringExitFindsTheLifecycleQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithANoticeDuringIt(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
