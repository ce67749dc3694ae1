// A child made by fork() while protection is up against the reference service ends at once with exit(),
// whether it stops first or not, and the parent's forwards go on carrying connections.
#include <string>

#include "ForkTestSupport.h"
#include "ProtectTestbed.h"
#include "platform/SerialQueue.h"
#include "service/ProtectLifecycle.h"

// The leak checker would count as lost what only the parent's threads held (a child has none of them,
// and their stacks are not scanned), so it is off in the children made here.
extern "C" int __lsan_is_turned_off() {
    return forktest::inForkedChild() ? 1 : 0;
}

namespace e2e {
namespace {

// A child still running after this hangs: it is killed and the test fails.
constexpr int kChildLimitMs = 5000;

struct ForkRow {
    const char* name;
    bool networkChange;  // the parent saw a network change, so the lifecycle queue's thread exists
    bool stopFirst;      // the child calls protect_stop before exit
};

void PrintTo(const ForkRow& row, std::ostream* os) {
    *os << row.name;
}

class ProtectForkEndToEndTest : public ProtectTestbed, public ::testing::WithParamInterface<ForkRow> {};

TEST_P(ProtectForkEndToEndTest, TheChildEndsAtOnceAndTheForwardsGoOn) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    ASSERT_TRUE(echoRoundTrip(kForwardPorts[0]));
    if (GetParam().networkChange) {
        post(tunnel::platform::kNetworkDidChangeNotification);
        tunnel::ProtectLifecycle::queue().runSync([] {});  // the reaction has run
    }

    const bool stopFirst = GetParam().stopFirst;
    forktest::Child child([stopFirst] { return stopFirst && protect_stop() != 0 ? 1 : 0; },
                          forktest::Child::End::Exit);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(0, child.wait(kChildLimitMs)) << "the child did not end";

    for (uint16_t port : kForwardPorts)
        EXPECT_TRUE(echoRoundTrip(port)) << port;
    EXPECT_TRUE(lockFileExists()) << "the child let go of the parent's storage lock";
}

INSTANTIATE_TEST_SUITE_P(Rows, ProtectForkEndToEndTest,
                         ::testing::Values(ForkRow{"Exit", false, false},
                                           ForkRow{"StopThenExit", false, true},
                                           ForkRow{"ExitAfterANetworkChange", true, false},
                                           ForkRow{"StopThenExitAfterANetworkChange", true, true}),
                         [](const ::testing::TestParamInfo<ForkRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
