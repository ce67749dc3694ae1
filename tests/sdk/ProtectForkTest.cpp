// A child made by fork() while a session runs holds only an inert copy of it: its protect_stop returns
// at once (the session's threads run only in the parent), and the parent's session is untouched.
#include <gtest/gtest.h>

#include "ForkTestSupport.h"
#include "SdkTestSupport.h"
#include "protect.h"

namespace {

using ProtectForkTest = sdktest::ExportedFunctionsTest;

TEST_F(ProtectForkTest, StopInAForkedChildReturnsAtOnceAndLeavesTheParentRunning) {
    sdktest::ScriptedFactory factory(&m_script);
    ASSERT_EQ(PROTECT_OK, protect_start(R"({"access_key":"fork-key"})"));

    forktest::Child child([] { return protect_stop() == 0 ? 0 : 1; });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(0, child.wait(10000)) << "protect_stop in the child did not return";

    EXPECT_EQ(0, m_script.destroyed.load());
    EXPECT_EQ(0, protect_stop());
    EXPECT_EQ(1, m_script.destroyed.load());
}

}  // namespace
