// Two processes on one access key: the storage lock lets only one of them protect, and it is free again
// once the holder is gone, however it ended.
#include <signal.h>

#include <string>

#include "ProtectTestbed.h"
#include "testbed/ChildProgram.h"

namespace e2e {
namespace {

using ProtectSecondProcessTest = ProtectTestbed;

TEST_F(ProtectSecondProcessTest, IsRefusedWithTheReasonWhileTheFirstKeepsRunning) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    apiCalls();
    newLogLines();

    // The same documents directory and access key from another process.
    testbed::probe::ChildProgram other({PROTECT_TEST_KESTRUN, kAccessKey});
    ASSERT_TRUE(other.started());
    EXPECT_EQ("protect_start => 1009", other.outLine(30000));
    EXPECT_EQ("protect_error => Another instance of the same config has been opened", other.errLine(5000));
    ASSERT_TRUE(other.exited(10000));
    EXPECT_EQ(1, other.exitStatus());

    // The second instance stopped at the storage lock, before any call to the service.
    EXPECT_TRUE(apiCalls().empty());
    EXPECT_FALSE(containsLine(newLogLines(), "All Clients Removed."));
    for (uint16_t port : kForwardPorts)
        EXPECT_TRUE(echoRoundTrip(port)) << port;
}

TEST_F(ProtectSecondProcessTest, AKilledOneLeavesTheKeyFreeForTheNext) {
    testbed::probe::ChildProgram other({PROTECT_TEST_KESTRUN, kAccessKey});
    ASSERT_TRUE(other.started());
    // With logging off, nothing of the library's comes before the result on standard output.
    ASSERT_EQ("protect_start => 0", other.outLine(30000)) << other.errLine(100);
    ::kill(other.pid(), SIGKILL);
    ASSERT_TRUE(other.exited(10000));
    EXPECT_TRUE(lockFileExists()) << "left behind by the killed process";

    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    EXPECT_TRUE(echoRoundTrip(kForwardPorts[0]));
}

}  // namespace
}  // namespace e2e
