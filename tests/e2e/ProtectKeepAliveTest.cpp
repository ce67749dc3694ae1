// The session keep-alive of a running protection: one "client.get" 120 s after the start and every
// 120 s after that, on the test clock.
#include <string>
#include <vector>

#include "ProtectTestbed.h"

namespace e2e {
namespace {

using ProtectKeepAliveTest = ProtectTestbed;

TEST_F(ProtectKeepAliveTest, AsksTheServiceEveryTwoMinutes) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    apiCalls();
    // The interval runs from the account service's start, a few real seconds before start returned; each
    // round first stays short of it, then passes it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        jx::core::Timer::advanceTestClock(110000);
        EXPECT_TRUE(apiCalls(1000).empty()) << "too early";
        jx::core::Timer::advanceTestClock(10000);
        EXPECT_EQ(std::vector<std::string>{"/api/account"}, apiCalls(5000));
    }
}

}  // namespace
}  // namespace e2e
