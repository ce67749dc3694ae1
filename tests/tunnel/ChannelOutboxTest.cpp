#include "tunnel_client/forward/ChannelOutbox.h"

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"
#include "tunnel_client/forward/ForwardTunnel.h"

namespace tunnel::test {
namespace {

// Calls on one outbox: O open, D data, W window grant, C close, G datagram. Those of `refused` are made
// while the tunnel is closed and refuses every packet; then the tunnel opens and the outbox is flushed;
// then those of `taken` are made.
struct OutboxRow {
    const char* name;
    const char* refused;
    const char* taken;
    std::vector<int> types;  // the packet types the node gets, in order
};

class ChannelOutboxTest : public ::testing::TestWithParam<OutboxRow> {};

void apply(ChannelOutbox& outbox, const char* calls) {
    const uint8_t bytes[3] = {1, 2, 3};
    for (const char* c = calls; *c; ++c) {
        switch (*c) {
            case 'O':
                outbox.open(80);
                break;
            case 'D':
                outbox.data(bytes, 3);
                break;
            case 'W':
                outbox.window(100);
                break;
            case 'C':
                outbox.close();
                break;
            case 'G':
                outbox.datagram(bytes, 3);
                break;
            default:
                break;
        }
    }
}

TEST_P(ChannelOutboxTest, SendsItsMessagesInOrderOnceTheTunnelTakesThem) {
    const OutboxRow& row = GetParam();
    jx::net::SocketEventSelector selector(1000);
    ForwardTunnel tunnel(&selector, jx::net::IpAddress(0x7F000001u), "");
    RecordingUpstream node;
    tunnel.setUpstream(&node);
    ChannelOutbox outbox(&tunnel, packet::kTcp, 7, nullptr);

    apply(outbox, row.refused);
    EXPECT_EQ(outbox.isBlocked(), std::string(row.refused).find_first_not_of('G') != std::string::npos);
    ASSERT_TRUE(tunnel.open("t-1"));
    EXPECT_TRUE(outbox.flush());
    EXPECT_FALSE(outbox.isBlocked());
    apply(outbox, row.taken);
    EXPECT_FALSE(outbox.isBlocked());

    std::vector<int> types;
    for (const Binary& p : node.packets) {
        packet::View view;
        ASSERT_TRUE(packet::parse(p, view));
        types.push_back(view.type);
    }
    EXPECT_EQ(types, row.types);
}

constexpr int O = packet::kOpen, D = packet::kData, W = packet::kWindow, C = packet::kClose;

INSTANTIATE_TEST_SUITE_P(Rows, ChannelOutboxTest,
                         ::testing::Values(OutboxRow{"straight_through", "", "ODWC", {O, D, W, C}},
                                           OutboxRow{"all_wait_in_order", "ODWC", "", {O, D, W, C}},
                                           OutboxRow{"grants_wait_as_one_sum", "OWW", "", {O, W}},
                                           OutboxRow{"closed_before_the_open_went", "OC", "", {O, C}},
                                           OutboxRow{"opened_after_a_waiting_close", "CO", "", {O, C}},
                                           OutboxRow{
                                               "open_and_close_wait_behind_data", "ODCO", "", {O, D, C}},
                                           OutboxRow{"flows_again_after_the_flush", "O", "DWC", {O, D, W, C}},
                                           OutboxRow{"datagram_dropped_while_waiting", "OG", "G", {O, D}},
                                           OutboxRow{"datagram_alone_is_dropped_not_kept", "G", "", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunnel::test
