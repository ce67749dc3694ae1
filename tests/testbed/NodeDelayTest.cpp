// The node's emulated distance to its clients (delayMs): calls and data take the delay each way, and
// what crosses the delay arrives whole and in order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "NodeProbe.h"

namespace testbed::probe {
namespace {

constexpr int kDelayMs = 50;

class NodeDelayTest : public ::testing::Test, protected NodeFixtureBase {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_echo.start());
        ASSERT_TRUE(m_source.start());
        begin(64u << 20);
    }
    void TearDown() override {
        m_probe.reset();
        stopNode();
        m_echo.stop();
        m_source.stop();
    }
    // A node with the delay and this limit on what may wait to go out; a client with a tunnel on it.
    void begin(size_t delayedLimit) {
        m_probe.reset();
        stopNode();
        startNode(Endpoint{"127.0.0.1", m_echo.port()}, [&](EdgeNodeConfig& config) {
            config.clock = nullptr;  // the delay is real time
            config.delayMs = kDelayMs;
            config.delayedLimit = delayedLimit;
            config.forwards[81] = Endpoint{"127.0.0.1", m_source.port()};
        });
        m_probe = std::make_unique<NodeProbe>(m_node->port(0));
        ASSERT_EQ(m_probe->login("token-a").count("error_code"), 0u);
        ASSERT_FALSE(m_probe->call("tunnel_create", {{"target_id", "1"}})["tunnel_id"].empty());
    }
    // Payload bytes of data messages on channel 1 until `bytes` came or nothing came for 5 s.
    std::string receive(size_t bytes) {
        std::string got;
        Bytes p;
        while (got.size() < bytes && m_probe->nextChannelPacket(p, 5000)) {
            if (p[1] == 4)
                got.append(p.begin() + 10, p.end());
        }
        return got;
    }

    TargetServer m_echo{serveEcho};
    TargetServer m_source{serveHash};
    std::unique_ptr<NodeProbe> m_probe;
};

TEST_F(NodeDelayTest, RoundTripTakesTheDelayBothWays) {
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m_probe->call("latency_query", {{"target_id", "1"}})["latency"], "7");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Both waits end on the node's millisecond clock, so each may be short by less than 1 ms.
        EXPECT_GE(elapsed, std::chrono::milliseconds(2 * kDelayMs - 2));
    }
}

TEST_F(NodeDelayTest, StreamThroughTheDelayArrivesWholeAndInOrder) {
    const size_t total = 6u << 20;
    std::string sent(total, '\0');
    uint64_t state = 7;
    fillPattern(state, reinterpret_cast<uint8_t*>(sent.data()), total);
    uint32_t seq = 0;
    m_probe->sendPacket(openPacket(1, 80), seq++);
    m_probe->sendPacket(windowPacket(1, static_cast<int32_t>(total)), seq++);
    for (size_t at = 0; at < total; at += packet::kMaxPayload) {
        const size_t n = std::min(packet::kMaxPayload, total - at);
        m_probe->sendPacket(dataPacket(1, reinterpret_cast<const uint8_t*>(sent.data()) + at, n), seq++);
    }
    const std::string echoed = receive(total);
    ASSERT_EQ(echoed.size(), total);
    EXPECT_TRUE(echoed == sent);
}

// A download far larger than what may wait in the delay: the node stops reading the target while too
// much waits to go out, and reads on once it has gone.
TEST_F(NodeDelayTest, DelayedOutputHoldsTheTargetBackAndLetsItGoOn) {
    begin(262144);
    const size_t total = 8u << 20;
    const uint64_t seed = 11;
    Bytes command{'D'};
    for (uint64_t v : {static_cast<uint64_t>(total), seed}) {
        for (int i = 0; i < 8; ++i)
            command.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    uint32_t seq = 0;
    m_probe->sendPacket(openPacket(1, 81), seq++);
    m_probe->sendPacket(windowPacket(1, INT32_MAX), seq++);
    m_probe->sendPacket(dataPacket(1, command.data(), command.size()), seq++);
    std::string expected(total, '\0');
    uint64_t state = seed;
    fillPattern(state, reinterpret_cast<uint8_t*>(expected.data()), total);
    Sha256 sha;
    sha.update(reinterpret_cast<const uint8_t*>(expected.data()), total);
    expected += sha.finish();
    // The source follows the bytes with their digest, which may share the last packet.
    const std::string got = receive(expected.size());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_GT(m_node->stats().delayStalls.load(), 0u);
}

}  // namespace
}  // namespace testbed::probe
