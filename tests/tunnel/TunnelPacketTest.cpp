#include "tunnel_client/client/TunnelPacket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tunnel::packet {
namespace {

using jx::core::Binary;

std::string hex(const Binary& b) {
    return Binary::toHex(b).utf8();
}

Binary raw(const std::vector<uint8_t>& bytes) {
    return Binary(bytes.data(), static_cast<int>(bytes.size()));
}

TEST(TunnelPacketTest, BuildersMatchTheLayout) {
    // An acknowledgement is the head alone, with the sequence in its last four bytes.
    EXPECT_EQ(hex(makeAck(0xFFFFFFFFu)), "0101FFFFFFFF");
    // The sequence stays zero here. Channel 0x1234 appears as 34 12, and port 8080, which is
    // 0x1F90, as 90 1F.
    EXPECT_EQ(hex(makeOpen(kUdp, 0x1234, 8080)),
              "030100000000"
              "3412"
              "901F");
    // The grant is signed: -2 becomes FE FF FF FF in two's complement.
    EXPECT_EQ(hex(makeWindow(kTcp, 7, -2)),
              "020500000000"
              "0700"
              "FEFFFFFF");
    const std::string hello = "hello";
    EXPECT_EQ(hex(makeData(kTcp, 7, reinterpret_cast<const uint8_t*>(hello.data()), 5)),
              "020400000000"
              "0700"
              "0500"
              "68656C6C6F");
}

struct ViewRow {
    const char* name;
    std::vector<uint8_t> bytes;
    bool parses;
    bool ack;
    bool hasChannel;
    // An empty optional means the field was not in the packet, which differs from a 0 that was: a
    // refused open carries 0.
    std::optional<uint8_t> openResult;
    std::optional<int32_t> grant;
    // Kept apart from the length because a data packet of length 0 still has a payload.
    bool hasPayload;
    int payloadLength;
};

class TunnelPacketViewTest : public ::testing::TestWithParam<ViewRow> {};

TEST_P(TunnelPacketViewTest, ReadsHeadAndTypedFields) {
    const ViewRow& row = GetParam();
    const Binary packet = raw(row.bytes);
    View view;
    ASSERT_EQ(parse(packet, view), row.parses);
    // Nothing in the view is examined after a failed parse, so that row's other columns have no
    // effect.
    if (!row.parses)
        return;
    EXPECT_EQ(view.isAck(), row.ack);
    // Parsed rows share the bytes 1 2 3 4, all different, so a swapped byte order would show.
    EXPECT_EQ(view.sequence, 0x04030201u);
    EXPECT_EQ(view.hasChannel, row.hasChannel);
    if (row.hasChannel) {
        EXPECT_EQ(view.channel, 0x0605);
    }
    EXPECT_EQ(view.openResult(), row.openResult);
    EXPECT_EQ(view.grant(), row.grant);
    EXPECT_EQ(view.hasPayload(), row.hasPayload);
    if (row.hasPayload) {
        EXPECT_EQ(view.payloadLength(), row.payloadLength);
    }
}

// DataCut announces 3 bytes but brings 2, so it has no payload at all rather than a shortened one.
// OpenReplyLonger has a spare byte, which is ignored. The names become test names, which gtest
// limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Packets, TunnelPacketViewTest,
    ::testing::Values(
        ViewRow{"TooShort", {1, 1, 1, 2, 3}, false, false, false, {}, {}, false, 0},
        ViewRow{"Ack", {1, 1, 1, 2, 3, 4}, true, true, false, {}, {}, false, 0},
        ViewRow{"HeadWithoutChannel", {2, 4, 1, 2, 3, 4, 5}, true, false, false, {}, {}, false, 0},
        ViewRow{"OpenReplyWithoutResult", {3, 2, 1, 2, 3, 4, 5, 6}, true, false, true, {}, {}, false, 0},
        ViewRow{"OpenReplyRefused", {2, 2, 1, 2, 3, 4, 5, 6, 0}, true, false, true, 0, {}, false, 0},
        ViewRow{"OpenReplyLonger", {2, 2, 1, 2, 3, 4, 5, 6, 9, 9}, true, false, true, 9, {}, false, 0},
        ViewRow{"WindowShort", {2, 5, 1, 2, 3, 4, 5, 6, 1, 0, 0}, true, false, true, {}, {}, false, 0},
        ViewRow{"WindowNegative",
                {2, 5, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0x80},
                true,
                false,
                true,
                {},
                INT32_MIN,
                false,
                0},
        ViewRow{"DataWithoutLength", {2, 4, 1, 2, 3, 4, 5, 6, 3}, true, false, true, {}, {}, false, 0},
        ViewRow{"DataCut", {2, 4, 1, 2, 3, 4, 5, 6, 3, 0, 'a', 'b'}, true, false, true, {}, {}, false, 0},
        ViewRow{"DataWhole", {3, 4, 1, 2, 3, 4, 5, 6, 2, 0, 'a', 'b'}, true, false, true, {}, {}, true, 2},
        ViewRow{"DataEmpty", {2, 4, 1, 2, 3, 4, 5, 6, 0, 0}, true, false, true, {}, {}, true, 0},
        ViewRow{"WindowIsNotData", {2, 5, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0}, true, false, true, {}, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunnel::packet
