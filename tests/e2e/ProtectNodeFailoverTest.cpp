// The node a running protection is bound to fails in the middle of a transfer: the application's
// connection stays open and every byte comes back intact through another node, after a short pause.
#include <cstdio>
#include <string>

#include "ProtectTestbed.h"
#include "testbed/AppStream.h"
#include "testbed/CheckedEcho.h"

namespace e2e {
namespace {

using ProtectNodeFailoverTest = ProtectTestbed;

constexpr uint64_t kStreamBytes = 16ull << 20;

TEST_F(ProtectNodeFailoverTest, TheConnectionSurvivesItsNodeWithItsBytesIntact) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    const int bound = boundNode();
    ASSERT_NE(-1, bound);
    newLogLines();

    testbed::AppStream app(kForwardPorts[1], kStreamBytes);
    ASSERT_TRUE(app.connected());
    ASSERT_TRUE(waitFor([&] { return app.received() > kStreamBytes / 4; }, 30000)) << app.received();
    m_node->cut(bound);
    EXPECT_LT(app.received(), kStreamBytes) << "the node failed after the transfer had ended";

    ASSERT_TRUE(waitFor([&] { return app.finished(); }, 60000)) << app.received() << " bytes back";
    app.join();
    EXPECT_EQ(kStreamBytes, app.received());
    EXPECT_EQ(app.sentDigest(), app.receivedDigest());
    EXPECT_TRUE(containsLine(newLogLines(), "Tunnel attached."));
    EXPECT_NE(bound, boundNode());
}

// The node the standby takes over from resets its connections: the tunnel is attached at the next node
// of the start's selection at once, without a new measurement first. The bound is loose (a measurement
// alone takes 500 ms); the figure is printed.
TEST_F(ProtectNodeFailoverTest, ACutPausesACheckedStreamBrieflyAndLosesNoByte) {
    constexpr int kLongestPauseMs = 400;
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    const int bound = boundNode();
    ASSERT_NE(-1, bound);
    newLogLines();

    testbed::CheckedEcho echo(kForwardPorts[1]);
    ASSERT_TRUE(echo.connected());
    ASSERT_TRUE(waitFor([&] { return echo.received() > (1u << 20); }, 30000)) << echo.received();
    m_node->cut(bound);
    ASSERT_TRUE(waitFor([&] { return containsLine(newLogLines(), "Tunnel attached."); }, 10000));
    const uint64_t atTheAttach = echo.received();
    ASSERT_TRUE(waitFor([&] { return echo.received() > atTheAttach + (1u << 20); }, 10000))
        << "the stream did not go on after the cut";
    echo.stopWriting();
    ASSERT_TRUE(waitFor([&] { return echo.received() == echo.sent(); }, 10000))
        << echo.received() << " of " << echo.sent() << " bytes back";
    EXPECT_EQ(echo.wrongBytes(), 0u);
    EXPECT_NE(bound, boundNode());
    std::printf("[ pause    ] %lld ms the longest wait for the echo across the cut\n",
                static_cast<long long>(echo.longestPauseMs()));
    RecordProperty("pause_ms", static_cast<int>(echo.longestPauseMs()));
    EXPECT_LT(echo.longestPauseMs(), kLongestPauseMs);
}

}  // namespace
}  // namespace e2e
