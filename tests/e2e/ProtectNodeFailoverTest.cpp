// The node a running protection is bound to fails in the middle of a transfer: the application's
// connection stays open and every byte comes back intact through another node, after a short pause. A
// node that measures best but cannot open a tunnel at the start leaves the start to another node.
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

// The node listed first, with the best latency, answers "tunnel_create" one byte a second: it misses the
// opening deadline and the start binds another node within the 12 s wait.
TEST_F(ProtectNodeFailoverTest, ANodeThatDripsItsCreateAnswerLeavesTheStartToAnother) {
    m_node->setFault(0, testbed::Fault::Drip, true);
    const Clock::time_point before = Clock::now();
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
    std::printf("[ start    ] Drip on the first node: protect_start took %lld ms\n",
                static_cast<long long>(took));
    RecordProperty("start_ms", static_cast<int>(took));
    const std::vector<std::string> lines = logLines();
    EXPECT_TRUE(
        containsInOrder(lines, {"Bind with 127.*.*.1:17001", "Client open failed:-1-Tunnel open timed out",
                                "Tunnel created. Switch:"}));
    EXPECT_NE(-1, boundNode());
    EXPECT_NE(0, boundNode());
    EXPECT_TRUE(echoRoundTrip(kForwardPorts[0]));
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
