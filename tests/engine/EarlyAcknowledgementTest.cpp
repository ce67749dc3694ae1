#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "CoreTestSupport.h"
#include "tunnel_client/engine/TunnelCore.h"

namespace tunnel::test {
namespace {

// The node's acknowledgement of nothing yet: 01 01 FF FF FF FF.
Binary nodeAck() {
    return Binary(std::string("\x01\x01\xFF\xFF\xFF\xFF", 6));
}

struct Row {
    const char* name;
    int packetAfterMs;  // since our last acknowledgement
    bool early;         // the next acknowledgement leaves on the tick after the node's packet
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class EarlyAcknowledgementTest : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tunnel.open("t-1", now));
        tunnel.setUpstream(&upstream, now);
        tunnel.tick(now);  // the first acknowledgement, at once
        ASSERT_EQ(upstream.packets.size(), 1u);
    }
    void advance(int ms) { now += static_cast<uint32_t>(ms); }

    uint32_t now = 1000;
    TunnelCore tunnel;
    FakeUpstream upstream;
};

// An idle tunnel wakes for the node's packets: an acknowledgement due soon goes with one, as does one
// right after our timer's (so the next ones fall due after the node's packets, not just before), and
// the interval between two never exceeds 500 ms either way.
TEST_P(EarlyAcknowledgementTest, ADueSoonAcknowledgementRidesOnTheNodesPacket) {
    const Row& row = GetParam();
    const int interval = TunnelCore::kAckIntervalMs;
    advance(row.packetAfterMs);
    ASSERT_TRUE(tunnel.receive(nodeAck(), now));
    EXPECT_EQ(tunnel.msUntilNextTick(now) == 0, row.early);
    tunnel.tick(now);
    EXPECT_EQ(upstream.packets.size(), row.early ? 2u : 1u);

    // The next one is due a whole interval after the last one sent, and not before.
    const int sinceLast = row.early ? 0 : row.packetAfterMs;
    EXPECT_EQ(tunnel.msUntilNextTick(now), interval - sinceLast);
    advance(interval - sinceLast - 1);
    tunnel.tick(now);
    EXPECT_EQ(upstream.packets.size(), row.early ? 2u : 1u);
    advance(1);
    tunnel.tick(now);
    EXPECT_EQ(upstream.packets.size(), row.early ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EarlyAcknowledgementTest,
    ::testing::Values(Row{"just_after_our_timers", 10, true}, Row{"after_that", 60, false},
                      Row{"well_before_due", 100, false}, Row{"just_outside", 249, false},
                      Row{"within_the_last_250_ms", 250, true}, Row{"just_before_due", 499, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunnel::test
