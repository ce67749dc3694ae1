// Where a new channel's window starts: at what the tunnel's channels lately used in time, the part
// above the first grant taken from the tunnel's budget and given back when the channel ends; forgotten
// by halves once old, and by a reset.
#include "tunnel_client/engine/TunnelCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "CoreTestSupport.h"

namespace tunnel::test {
namespace {

constexpr int kFirst = 131072;
constexpr int kRttMs = 20;

// A bound tunnel whose node answers every open and sends each channel all it was granted one round trip
// after the grant.
class ChannelFirstWindowTest : public ::testing::Test {
  protected:
    ChannelFirstWindowTest() : core(jx::core::String(), kFirst) {}

    void SetUp() override {
        ASSERT_TRUE(core.open("t", now));
        core.setUpstream(&upstream, now);
    }

    uint16_t openChannel(FakePort& port) {
        const uint16_t id = core.openChannel(packet::kTcp, 80, &port, now);
        EXPECT_NE(id, 0);
        node(packet::makeOpenReply(packet::kTcp, id, 1));
        return id;
    }
    const ReceiveWindow& windowOf(uint16_t id) const {
        return core.channel(packet::kTcp, id)->receiveWindow();
    }

    // Round trips of a node that sends all it may and an application that reads all it gets.
    void stream(uint16_t id, FakePort& port, int roundTrips) {
        for (int i = 0; i < roundTrips; ++i) {
            now += kRttMs;
            int64_t due = windowOf(id).granted() - windowOf(id).receivedTotal();
            const std::vector<uint8_t> piece(packet::kMaxPayload, 'n');
            while (due > 0) {
                const int length = static_cast<int>(std::min<int64_t>(due, packet::kMaxPayload));
                node(packet::makeData(packet::kTcp, id, piece.data(), length));
                due -= length;
            }
            node(ack(core.nextSendSequence() - 1));
            const int written = port.written.length();
            port.written = Binary();
            core.applicationWrote(packet::kTcp, id, &port, written, now);
        }
    }

    void node(const Binary& p) { core.receive(packet::isAck(p) ? p : fromNode(p, nodeSeq++), now); }

    uint32_t now = 5000;
    TunnelCore core;
    FakeUpstream upstream;
    uint32_t nodeSeq = 0;
};

TEST_F(ChannelFirstWindowTest, ANewChannelStartsAtTheWindowItsTunnelLearnedAndGivesItBackAtTheEnd) {
    FakePort first, second;
    const uint16_t a = openChannel(first);
    EXPECT_EQ(windowOf(a).window(), kFirst) << "a fresh tunnel starts at the first grant";
    stream(a, first, 4);
    const int64_t learned = windowOf(a).window();
    ASSERT_GT(learned, kFirst);

    const uint16_t b = openChannel(second);
    EXPECT_EQ(windowOf(b).window(), learned);
    const std::vector<packet::View> grants = upstream.views(packet::kTcp, packet::kWindow);
    ASSERT_FALSE(grants.empty());
    EXPECT_EQ(grants.back().channel, b);
    EXPECT_EQ(grants.back().grant(), std::optional<int32_t>(static_cast<int32_t>(learned)))
        << "the first grant on the wire";
    EXPECT_EQ(core.windowBudget()->used(), 2 * (learned - kFirst));

    core.channelClosed(packet::kTcp, a, &first, now);
    core.channelClosed(packet::kTcp, b, &second, now);
    EXPECT_EQ(core.windowBudget()->used(), 0);
}

TEST_F(ChannelFirstWindowTest, TheLearnedWindowHalvesOnceOldAndAResetForgetsIt) {
    FakePort first;
    const uint16_t a = openChannel(first);
    stream(a, first, 4);
    const int64_t learned = windowOf(a).window();
    ASSERT_EQ(learned, 16 * kFirst);
    core.channelClosed(packet::kTcp, a, &first, now);

    struct Row {
        const char* name;
        uint32_t idleMs;
        bool reset;
        int64_t expectWindow;
    };
    const Row rows[] = {
        {"just learned", 0, false, learned},
        {"within the hold", WindowHistory::kHoldMs - 1, false, learned},
        {"one hold old", WindowHistory::kHoldMs, false, learned / 2},
        {"three holds old", 3 * WindowHistory::kHoldMs, false, learned / 8},
        {"long idle", 20 * WindowHistory::kHoldMs, false, kFirst},
        {"after a reset", 0, true, kFirst},
    };
    const uint32_t learnedAt = now;
    for (const Row& row : rows) {
        // Each row starts from the same history: the core's own, as of the time it was learned.
        now = learnedAt + row.idleMs;
        if (row.reset) {
            core.reset();
            ASSERT_TRUE(core.open("t", now));
            core.setUpstream(&upstream, now);
        }
        FakePort port;
        const uint16_t id = core.openChannel(packet::kTcp, 80, &port, now);
        ASSERT_NE(id, 0) << row.name;
        EXPECT_EQ(windowOf(id).window(), row.expectWindow) << row.name;
        core.channelClosed(packet::kTcp, id, &port, now);
    }
}

// Applications that read nothing make the client hold at most what their channels were granted: one
// first grant each plus the tunnel's budget, however large the learned window.
TEST_F(ChannelFirstWindowTest, UnreadChannelsHoldAtMostAFirstGrantEachPlusTheBudget) {
    FakePort grower;
    const uint16_t a = openChannel(grower);
    stream(a, grower, 8);
    ASSERT_EQ(windowOf(a).window(), ReceiveWindow::kMaxWindow);
    core.channelClosed(packet::kTcp, a, &grower, now);

    constexpr int kChannels = 8;
    std::vector<std::unique_ptr<FakePort>> ports;
    int64_t held = 0;
    for (int i = 0; i < kChannels; ++i) {
        ports.push_back(std::make_unique<FakePort>());
        const uint16_t id = openChannel(*ports.back());
        // The node sends all it may; nothing is read.
        held += windowOf(id).granted();
        EXPECT_GT(windowOf(id).window(), kFirst) << "channels opened together share the budget: " << i;
    }
    const WindowBudget& budget = *core.windowBudget();
    EXPECT_LE(budget.used(), budget.limit());
    EXPECT_EQ(held, kChannels * kFirst + budget.used());
    EXPECT_LE(held, kChannels * kFirst + budget.limit());
}

}  // namespace
}  // namespace tunnel::test
