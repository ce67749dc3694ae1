// A busy tunnel on a standard reference node moves to the bandwidth node beside it while a steady
// stream runs through it: the tunnel is attached at the new node before the old one is left, and every
// byte of the stream comes back once, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CheckedEcho.h"
#include "ClientTestbed.h"
#include "tunnel_client/node/Node.h"

namespace testbed {
namespace {

class TunnelClientMoveTest : public ClientTestbed {
  protected:
    TunnelClientMoveTest() { m_nodeTypes = {"standard", "standard", "bandwidth"}; }
    // The index of the first log line containing text, or -1.
    int lineOf(const std::string& text) const {
        for (size_t i = 0; i < m_log.lines.size(); ++i) {
            if (m_log.lines[i].text.find(text) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    }
    std::string masked(int index) const { return tunnel::maskedAddress(nodeAddress(index)).utf8(); }
};

TEST_F(TunnelClientMoveTest, ASteadyStreamCrossesTheMoveToTheBandwidthNodeByteForByte) {
    startClient();
    ASSERT_TRUE(waitReady());
    ASSERT_EQ(boundIndex(), 0) << "the standard node with the best latency";

    CheckedEcho echo(tcpPort());
    ASSERT_TRUE(echo.connected());
    // The first full 10-second window of traffic above the threshold decides the move.
    ASSERT_TRUE(pump([&] { return m_log.count("Tunnel attached.") == 1; }, 30000)) << m_log.dump();
    EXPECT_EQ(boundIndex(), 2);
    const uint64_t atTheMove = echo.received();
    ASSERT_TRUE(pump([&] { return echo.received() > atTheMove + (1u << 20); }, 10000))
        << "the stream did not go on after the move";
    echo.stopWriting();
    ASSERT_TRUE(pump([&] { return echo.received() == echo.sent(); }, 10000))
        << echo.received() << " of " << echo.sent() << " bytes back";
    EXPECT_EQ(echo.wrongBytes(), 0u);
    std::printf(
        "[ pause    ] %lld ms the longest wait for the echo; %llu bytes; %llu packets the node sent "
        "again, %llu it dropped\n",
        static_cast<long long>(echo.longestPauseMs()), static_cast<unsigned long long>(echo.sent()),
        static_cast<unsigned long long>(m_node->stats().resentPackets.load()),
        static_cast<unsigned long long>(m_node->stats().droppedPackets.load()));
    RecordProperty("pause_ms", static_cast<int>(echo.longestPauseMs()));

    // Made before broken: the new node was bound before the old one was left.
    const int decision = lineOf("Optimize as bandwidth, to unbind.");
    const int bind = lineOf("Bind with " + masked(2));
    const int unbind = lineOf("Unbind with " + masked(0));
    const int attached = lineOf("Tunnel attached. Switch:" + masked(2));
    EXPECT_TRUE(decision >= 0 && decision < bind && bind < unbind && unbind < attached) << m_log.dump();
    EXPECT_EQ(m_log.count("Tunnel created."), 1);
    EXPECT_EQ(m_log.count("[Tunnel] Not alive"), 0);
}

}  // namespace
}  // namespace testbed
