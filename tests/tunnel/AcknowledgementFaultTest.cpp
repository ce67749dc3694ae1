// A bound node whose acknowledgements cannot be trusted is left: one that keeps repeating the same number
// while the tunnel's data waits (it stopped reading) is left for another node before it is dropped, one
// that acknowledges a number never sent is dropped as a dead node is. Either way every byte the
// application sent reaches the node that takes the tunnel over.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"
#include "tunnel_client/TunnelClient.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForward.h"
#include "tunnel_client/forward/TcpForwardManager.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/service/TunnelKeepService.h"
#include "tunnel_client/service/UpstreamBindService.h"

namespace tunnel::test {
namespace {

using jx::core::Timer;

constexpr int kStepMs = 20;

uint32_t seqOf(const Binary& p) {
    return jx::core::readLE32(p.data() + 2);
}

// A tunnel bound to the first of two nodes (in /16 networks of their own, so that a failure of one leaves
// the other an ordinary candidate), with one forwarded connection that sent a first piece the node has
// acknowledged and a second one it has not.
class AcknowledgementFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client = std::make_unique<TunnelClient>(&log, &selector, LoginInfo{"tok", "1.0"}, 77,
                                                jx::net::IpAddress(0x7F000001u), "", false);
        for (FakeNode* node : {&first, &second})
            serveLogin(*node);
        serveLatency(first, 5);
        serveLatency(second, 60);
        ASSERT_TRUE(client->addNode(first.address(), "standard"));
        ASSERT_TRUE(client->addNode(second.address(), "standard"));
        ASSERT_TRUE(client->addTcpForward(0));
        ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));
        ASSERT_EQ(client->upstreamBindService()->boundNode(), first.address());

        const int port = client->downstream()->tcpForwardManager()->forwards()[0]->port();
        app = std::make_unique<AppSocket>(static_cast<uint16_t>(port));
        ASSERT_TRUE(pump([&] { return _openSeen(); }));
        first.sendData(fromNode(packet::makeOpenReply(packet::kTcp, channel, 1)));
        ASSERT_EQ(app->write(acknowledged), acknowledged.size());
        ASSERT_TRUE(pump([&] { return sentTo(first).size() == acknowledged.size(); }));
        lastAck = lastSeqAt(first);
        first.sendData(packet::makeAck(lastAck));
        ASSERT_TRUE(pump([&] { return client->downstream()->backups().isEmpty(); }));
        ASSERT_EQ(app->write(waiting), waiting.size());
        ASSERT_TRUE(pump([&] { return sentTo(first).size() == acknowledged.size() + waiting.size(); }));
    }
    void TearDown() override {
        client.reset();
        Timer::resetTestClock();
    }

    bool pump(const std::function<bool()>& pred) {
        return pumpUntil(selector, [&] {
            client->tick();
            return pred();
        });
    }
    // A node's packet with the node's next sequence number.
    Binary fromNode(Binary packet) {
        jx::core::writeLE32(packet.data() + 2, nodeSeq++);
        return packet;
    }
    // The data messages of the forwarded channel a node received, by sequence number.
    std::map<uint32_t, std::string> dataOf(const FakeNode& node) const {
        std::map<uint32_t, std::string> out;
        for (const Binary& p : node.data) {
            if (p.length() >= 10 && p[0] == packet::kTcp && p[1] == packet::kData)
                out[seqOf(p)] = Binary(p, 10, p.length() - 10).toStdString();
        }
        return out;
    }
    std::string sentTo(const FakeNode& node) const {
        std::string out;
        for (const auto& entry : dataOf(node))
            out += entry.second;
        return out;
    }
    uint32_t lastSeqAt(const FakeNode& node) const {
        uint32_t last = 0;
        for (const Binary& p : node.data) {
            if (p[0] == packet::kTcp)
                last = seqOf(p);
        }
        return last;
    }
    // What the application's bytes became at the node that took the tunnel over: what the first node
    // acknowledged, then what the second one got from there on.
    std::string deliveredAfterTheMove() const {
        std::string out;
        for (const auto& entry : dataOf(first)) {
            if (entry.first <= lastAck)
                out += entry.second;
        }
        for (const auto& entry : dataOf(second)) {
            if (entry.first > lastAck)
                out += entry.second;
        }
        return out;
    }

    jx::net::SocketEventSelector selector{1000};
    RecordingLog log;
    FakeNode first{&selector, 0x7F0A0001u};   // 127.10.0.1
    FakeNode second{&selector, 0x7F0B0001u};  // 127.11.0.1
    std::unique_ptr<TunnelClient> client;
    std::unique_ptr<AppSocket> app;
    const std::string acknowledged = std::string(3000, 'a');
    const std::string waiting = std::string(5000, 'w');
    uint16_t channel = 0;
    uint32_t nodeSeq = 0;
    uint32_t lastAck = 0;

  private:
    bool _openSeen() {
        for (const Binary& p : first.data) {
            if (p.length() >= 10 && p[0] == packet::kTcp && p[1] == packet::kOpen) {
                channel = jx::core::readLE16(p.data() + 6);
                return true;
            }
        }
        return false;
    }
};

TEST_F(AcknowledgementFaultTest, ANodeRepeatingItsLastAcknowledgementIsLeftForAnotherWithinFifteenSeconds) {
    const std::string attached = "Tunnel attached. Switch:" + maskedAddress(second.address()).utf8();
    int elapsed = 0;
    for (; elapsed <= 15000 && log.count(attached) == 0; elapsed += kStepMs) {
        // Alive and acknowledging every 500 ms, but never beyond what it had before the second piece.
        if (elapsed % 500 == 0 && first.isConnected())
            first.sendData(packet::makeAck(lastAck));
        Timer::advanceTestClock(kStepMs);
        client->tick();
        selector.runOnce(0);
    }
    std::printf("[ stall    ] attached elsewhere %d ms (test clock) after the second piece\n", elapsed);
    EXPECT_EQ(log.count(attached), 1) << ::testing::PrintToString(log.lines);
    EXPECT_LE(elapsed, 15000);
    EXPECT_GE(elapsed, ForwardTunnel::kStallMs);
    EXPECT_EQ(log.count(std::string("warn [Client] [127.0.0.1] ") + TunnelKeepService::kStalledLine), 1);
    // Made before broken: the stalled node carried the tunnel until the other one had attached it.
    EXPECT_EQ(log.count("Client timeout."), 0);
    EXPECT_EQ(log.count("Not alive"), 0);
    ASSERT_TRUE(pump([&] { return deliveredAfterTheMove().size() >= acknowledged.size() + waiting.size(); }));
    EXPECT_EQ(deliveredAfterTheMove(), acknowledged + waiting);
}

TEST_F(AcknowledgementFaultTest, ANodeAcknowledgingANumberNeverSentIsLeftAsADeadNode) {
    const uint32_t lie = client->downstream()->nextSendSequence() + 1000;
    first.sendData(packet::makeAck(lie));
    ASSERT_TRUE(pump([&] { return log.count("Tunnel attached.") == 1; }))
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(client->upstreamBindService()->boundNode(), second.address());
    EXPECT_EQ(log.count("warn [Client] [127.0.0.1] [Tunnel] Node acknowledged " + std::to_string(lie) +
                        ", never sent"),
              1)
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.count("Client timeout."), 1);
    ASSERT_TRUE(pump([&] { return deliveredAfterTheMove().size() >= acknowledged.size() + waiting.size(); }));
    EXPECT_EQ(deliveredAfterTheMove(), acknowledged + waiting);
}

}  // namespace
}  // namespace tunnel::test
