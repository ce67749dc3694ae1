#include <gtest/gtest.h>

#include "CoreTestSupport.h"

namespace tunnel::test {
namespace {

// Calls on one channel: D data (a datagram on a UDP channel), E the application ended its stream, X the
// application's side closed. Those of `refused` are made while the tunnel's kept copies are full, so
// every message waits; then an acknowledgement frees the room; then those of `taken` are made.
struct MessagesRow {
    const char* name;
    packet::Kind kind;
    const char* refused;
    const char* taken;
    const char*
        script;  // the channel's messages the node gets, in order: waiting grants go after waiting data
};

class ChannelMessagesTest : public ::testing::TestWithParam<MessagesRow> {};

TEST_P(ChannelMessagesTest, GoInOrderOnceTheTunnelTakesThem) {
    const MessagesRow& row = GetParam();
    // Room for exactly what the filler sends: its open, first grant and one datagram of 100 bytes.
    TunnelCore core(jx::core::String(), 131072, 10 + 12 + 110);
    core.open("t", 0);
    FakeUpstream filler;
    core.setUpstream(&filler, 0);
    FakePort fillerPort;
    const uint16_t fillerId = core.openChannel(packet::kUdp, 53, &fillerPort, 0);
    const std::string hundred(100, 'f');
    core.applicationData(packet::kUdp, fillerId, &fillerPort, bytesOf(hundred).data(), 100, 0);
    ASSERT_EQ(core.backups().bytes(), core.backups().limit());

    FakeUpstream node;
    core.setUpstream(&node, 0);
    FakePort port;
    const uint16_t id = core.openChannel(row.kind, 80, &port, 0);
    ASSERT_NE(id, 0);
    const auto apply = [&](const char* calls) {
        for (const char* c = calls; *c; ++c) {
            if (*c == 'D') {
                core.applicationData(row.kind, id, &port, bytesOf("abc").data(), 3, 0);
            } else if (*c == 'E') {
                core.applicationEnded(id, &port, 0);
            } else if (*c == 'X') {
                core.channelClosed(row.kind, id, &port, 0);
            }
        }
    };
    apply(row.refused);
    EXPECT_TRUE(node.packets.empty());
    core.receive(ack(2), 0);
    apply(row.taken);
    EXPECT_EQ(node.script(), row.script);
    EXPECT_EQ(core.channels(row.kind).waitingCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChannelMessagesTest,
    ::testing::Values(MessagesRow{"straight_through", packet::kTcp, "", "DE", "OWDC"},
                      MessagesRow{"all_wait_in_order", packet::kTcp, "DDE", "", "ODWC"},
                      MessagesRow{"closed_before_the_open_went", packet::kTcp, "X", "", "OWC"},
                      MessagesRow{"one_close_after_an_end_and_a_close", packet::kTcp, "EX", "", "OWC"},
                      MessagesRow{"flows_again_after_the_flush", packet::kTcp, "D", "DE", "ODWDC"},
                      MessagesRow{"datagram_dropped_while_waiting", packet::kUdp, "D", "D", "OWD"},
                      MessagesRow{"udp_close_waits_behind_the_open", packet::kUdp, "X", "", "OWC"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunnel::test
