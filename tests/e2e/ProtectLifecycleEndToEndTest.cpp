// The host application going to the background and back, announced through the notification centre
// while protection runs: the tunnels go and come back with the same configuration, or stay when kept,
// and a rebuild that fails is reported and tried again at the next return.
#include <string>
#include <vector>

#include "ProtectTestbed.h"

using tunnel::platform::kDidEnterBackgroundNotification;
using tunnel::platform::kWillEnterForegroundNotification;

namespace e2e {
namespace {

using ProtectLifecycleEndToEndTest = ProtectTestbed;

const uint16_t kEchoPort = kForwardPorts[1];

TEST_F(ProtectLifecycleEndToEndTest, BackgroundRemovesTheClientsAndForegroundRebuildsTheSameSession) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    const std::string token = storedToken();
    const int fd = connectForward(kEchoPort);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoes(fd, "before"));
    apiCalls();
    newLogLines();

    post(kDidEnterBackgroundNotification);
    EXPECT_TRUE(containsLine(newLogLines(), "[Launcher] All Clients Removed."));
    EXPECT_TRUE(endedByPeer(fd)) << "the application's connection is closed with the tunnels";
    ::close(fd);
    for (uint16_t port : kForwardPorts)
        EXPECT_FALSE(acceptsConnections(port)) << port;

    post(kWillEnterForegroundNotification);
    EXPECT_EQ((std::vector<std::string>{"/api/account", "/api/app"}), apiCalls()) << "login and list";
    EXPECT_TRUE(containsInOrder(
        newLogLines(), {"[Launcher] Client updated.", "[Launcher] TCP forward added on 127.0.0.1:18081",
                        "[Launcher] TCP forward added on 127.0.0.1:18082",
                        "[Launcher] Client-0 has been inited for Target #1"}));
    EXPECT_EQ(token, storedToken());
    EXPECT_TRUE(echoRoundTrip(kEchoPort));
}

TEST_F(ProtectLifecycleEndToEndTest, KeptInTheBackgroundAConnectionGoesOn) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey, true).c_str())) << protect_error();
    const int fd = connectForward(kEchoPort);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoes(fd, "before"));
    apiCalls();
    newLogLines();

    post(kDidEnterBackgroundNotification);
    EXPECT_TRUE(echoes(fd, "in the background"));
    EXPECT_TRUE(apiCalls().empty());
    EXPECT_FALSE(containsLine(newLogLines(), "All Clients Removed."));
    ::close(fd);

    // Coming back still starts the session again.
    post(kWillEnterForegroundNotification);
    EXPECT_TRUE(
        containsInOrder(newLogLines(), {"[Launcher] All Clients Removed.", "[Launcher] Client updated.",
                                        "[Launcher] Client-0 has been inited for Target #1"}));
    EXPECT_TRUE(echoRoundTrip(kEchoPort));
}

TEST_F(ProtectLifecycleEndToEndTest, FailedRebuildIsReportedAndTheNextForegroundSucceeds) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    post(kDidEnterBackgroundNotification);
    stopApi();

    testing::internal::CaptureStderr();
    post(kWillEnterForegroundNotification);
    const std::string failed = testing::internal::GetCapturedStderr();
    const std::string reason = protect_error();
    EXPECT_TRUE(startsWith(reason, "Failed to update client: HTTP: ")) << reason;
    EXPECT_NE(std::string::npos, failed.find("[PROTECT] lifecycle rebuild failed rc=1009 " + reason + "\n"))
        << failed;
    EXPECT_FALSE(acceptsConnections(kEchoPort));

    // The new server knows none of the earlier tokens: the stored one is refused and replaced.
    startApi();
    newLogLines();
    testing::internal::CaptureStderr();
    post(kWillEnterForegroundNotification);
    EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStderr().find("[PROTECT]"));
    EXPECT_TRUE(containsInOrder(newLogLines(), {"[Launcher] Reset token.", "[Launcher] Client created.",
                                                "[Launcher] Target list updated."}));
    EXPECT_TRUE(echoRoundTrip(kEchoPort));
}

}  // namespace
}  // namespace e2e
