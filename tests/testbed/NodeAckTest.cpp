// The node's acknowledgements: every 500 ms with the last in-order sequence number, and at once after
// every 8 MiB received. Runs on the node's manual clock.
#include <gtest/gtest.h>

#include "NodeProbe.h"

namespace testbed::probe {
namespace {

class NodeAckTest : public ::testing::Test, protected NodeFixtureBase {
  protected:
    void SetUp() override {
        startNode();
        m_probe = std::make_unique<NodeProbe>(m_node->port(0));
        m_probe->login("token-a");
        ASSERT_FALSE(m_probe->call("tunnel_create", {{"target_id", "1"}})["tunnel_id"].empty());
    }
    void TearDown() override {
        m_probe.reset();
        stopNode();
    }
    // The acknowledged sequence number of the next packet, which must be an acknowledgement.
    int64_t nextAck(int timeoutMs = 2000) {
        Bytes p;
        if (!m_probe->nextPacket(p, timeoutMs))
            return -1;
        EXPECT_TRUE(NodeProbe::isAck(p));
        return getLE32(p.data() + 2);
    }
    // A numbered packet the node takes in order but has nothing to do with (no such channel).
    void sendFiller(uint32_t seq, size_t payload = 0) {
        Bytes body(payload, 0x5A);
        m_probe->sendPacket(dataPacket(999, body.data(), body.size()), seq);
    }

    std::unique_ptr<NodeProbe> m_probe;
};

TEST_F(NodeAckTest, EveryHalfSecondWithTheLastInOrderNumber) {
    EXPECT_EQ(nextAck(200), -1) << "acknowledged before 500 ms";
    advance(500);
    EXPECT_EQ(nextAck(), 0xFFFFFFFF);

    // Row: packets sent (by sequence number), then the acknowledgement after the next 500 ms.
    struct Row {
        const char* name;
        std::vector<uint32_t> sent;
        uint32_t acknowledged;
    };
    const Row rows[] = {
        {"first packet", {0}, 0},
        {"nothing new repeats the last", {}, 0},
        {"duplicate and gap are dropped", {0, 2}, 0},
        {"next in order", {1}, 1},
        {"the dropped 2 now counts", {2, 3}, 3},
    };
    for (const auto& row : rows) {
        for (uint32_t seq : row.sent)
            sendFiller(seq);
        m_probe->barrier();
        advance(500);
        EXPECT_EQ(nextAck(), row.acknowledged) << row.name;
    }
}

TEST_F(NodeAckTest, AtOnceAfterEightMebibytes) {
    advance(500);
    ASSERT_EQ(nextAck(), 0xFFFFFFFF);
    // 16394-byte packets: the 512th one crosses 8388608 bytes (511 * 16394 < 8 MiB <= 512 * 16394).
    for (uint32_t seq = 0; seq < 520; ++seq)
        sendFiller(seq, 16384);
    EXPECT_EQ(nextAck(), 511u);
    EXPECT_EQ(nextAck(300), -1) << "only one acknowledgement before the next 500 ms";
    advance(500);
    EXPECT_EQ(nextAck(), 519u);
}

// A stalled node reads nothing more but goes on acknowledging, always the number it had: alive to a
// client's silence limits, and taking none of its data.
TEST_F(NodeAckTest, AStalledNodeRepeatsItsLastNumberUntilItReadsAgain) {
    sendFiller(0);
    m_probe->barrier();
    advance(500);
    ASSERT_EQ(nextAck(), 0u);
    m_node->setFault(0, Fault::Stall, true);
    sendFiller(1);
    for (int i = 0; i < 3; ++i) {
        advance(500);
        EXPECT_EQ(nextAck(), 0u) << i;
    }
    m_node->setFault(0, Fault::Stall, false);
    m_probe->barrier();
    advance(500);
    EXPECT_EQ(nextAck(), 1u);
}

}  // namespace
}  // namespace testbed::probe
