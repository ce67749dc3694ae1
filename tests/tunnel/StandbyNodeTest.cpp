// When the bound node fails, the best other node of the last selection's scores takes the tunnel at
// once, while a new selection measures the nodes; the scores must be recent, and the standby neither
// failed nor in the /16 network of a node that did. Without one, the new selection decides.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"
#include "tunnel_client/TunnelClient.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/service/NodeSelectService.h"
#include "tunnel_client/service/StandbyRanking.h"
#include "tunnel_client/service/UpstreamBindService.h"

namespace tunnel::test {
namespace {

using jx::core::Timer;

enum { kBound = 0, kNext = 1, kLast = 2 };

// Three nodes, each in a /16 network of its own, bound to the fastest; the next two are the standbys
// in order of their scores.
class StandbyNodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client = std::make_unique<TunnelClient>(&log, &selector, LoginInfo{"tok", "1.0"}, 77,
                                                jx::net::IpAddress(0x7F000001u), "", false);
        const int latencies[] = {5, 20, 40};
        for (int i = 0; i < 3; ++i) {
            serveLogin(*nodes[i]);
            serveLatency(*nodes[i], latencies[i]);
            ASSERT_TRUE(client->addNode(nodes[i]->address(), "standard"));
        }
        ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));
        ASSERT_EQ(client->upstreamBindService()->boundNode(), nodes[kBound]->address());
    }
    void TearDown() override {
        client.reset();
        Timer::resetTestClock();
    }
    // Real time: runs the selector and ticks the client until pred holds.
    bool pump(const std::function<bool()>& pred, int timeoutMs = 5000) {
        return pumpUntil(
            selector,
            [&] {
                client->tick();
                return pred();
            },
            timeoutMs);
    }
    // The bound node resets its connection and cannot reach the target any more.
    void cutBound() {
        serveLatency(*nodes[kBound], -1);
        nodes[kBound]->abort();
    }
    std::string bindWith(int i) const { return "Bind with " + maskedAddress(nodes[i]->address()).utf8(); }
    std::string attachedAt(int i) const {
        return "Tunnel attached. Switch:" + maskedAddress(nodes[i]->address()).utf8();
    }
    // The index of the first log line from `from` on that contains text, or -1.
    int lineOf(const std::string& text, int from = 0) const {
        for (size_t i = static_cast<size_t>(from); i < log.lines.size(); ++i) {
            if (log.lines[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    }
    bool selectionDone() { return !client->nodeSelectService()->isSelecting(); }

    jx::net::SocketEventSelector selector{1000};
    RecordingLog log;
    FakeNode bound{&selector, 0x7F0A0001u};  // 127.10.0.1
    FakeNode next{&selector, 0x7F0B0001u};   // 127.11.0.1
    FakeNode last{&selector, 0x7F0C0001u};   // 127.12.0.1
    FakeNode* nodes[3] = {&bound, &next, &last};
    std::unique_ptr<TunnelClient> client;
};

struct StandbyRow {
    const char* name;
    int ageMs;                        // test clock moved between the selection and the cut
    std::vector<const char*> failed;  // nodes marked failed before the cut (port 1)
    int standby;                      // the node bound before the new selection starts; -1: none
};

class StandbyRuleTest : public StandbyNodeTest, public ::testing::WithParamInterface<StandbyRow> {};

TEST_P(StandbyRuleTest, TakesTheTunnelBeforeTheNewSelectionOrLeavesItToTheSelection) {
    const StandbyRow& row = GetParam();
    if (row.ageMs > 0) {
        // The bound client's own silence limits would end it first: keep them fed.
        for (int done = 0; done < row.ageMs; done += 1000) {
            bound.sendData(packet::makeAck(0xFFFFFFFFu));
            pumpFor(selector, 5);
            Timer::advanceTestClock(done + 1000 <= row.ageMs ? 1000
                                                             : static_cast<uint32_t>(row.ageMs - done));
            client->tick();
        }
    }
    for (const char* address : row.failed)
        client->nodeSelectService()->markFailed(
            jx::net::SocketAddress(jx::net::IpAddress(jx::core::String(address)), 1));
    const int from = static_cast<int>(log.lines.size());
    cutBound();
    ASSERT_TRUE(pump([&] { return log.count("Tunnel attached.") >= 1 && selectionDone(); }))
        << ::testing::PrintToString(log.lines);

    const int unbind = lineOf("Not alive, to unbind!", from);
    const int selecting = lineOf("Selecting switchs ...", from);
    ASSERT_GE(unbind, 0);
    ASSERT_GE(selecting, 0);
    if (row.standby >= 0) {
        const int bind = lineOf(bindWith(row.standby), from);
        EXPECT_TRUE(unbind < bind && bind < selecting) << ::testing::PrintToString(log.lines);
        EXPECT_EQ(lineOf(attachedAt(row.standby), from), lineOf("Tunnel attached.", from));
    } else {
        EXPECT_LT(selecting, lineOf("Bind with", from)) << ::testing::PrintToString(log.lines);
    }
    // The selection found nothing better than a standby: the tunnel stays there.
    EXPECT_EQ(log.count("Tunnel attached."), 1);
    EXPECT_TRUE(pump([&] { return client->downstream()->isReady(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandbyRuleTest,
    ::testing::Values(StandbyRow{"RecentScoresGiveTheNextBest", 0, {}, kNext},
                      StandbyRow{
                          "ScoresOfAMinuteAgoAreStillRecent", StandbyRanking::kRecentMs - 1000, {}, kNext},
                      StandbyRow{"OlderScoresGiveNone", StandbyRanking::kRecentMs + 1, {}, -1},
                      StandbyRow{"AFailedNodeIsPassedOver", 0, {"127.11.0.1"}, kLast},
                      StandbyRow{"ANodeInTheNetworkOfAFailedOneIsPassedOver", 0, {"127.11.9.9"}, kLast},
                      StandbyRow{"NoneLeftGivesNone", 0, {"127.11.0.1", "127.12.0.1"}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandbyNodeTest, AStandbyThatCannotAttachLeavesTheTunnelToTheSelectionsWinner) {
    next.handlers["tunnel_attach"] = [](const Dict&) {
        return Dict{{"error_code", Binary("403")}, {"error_msg", Binary("Access denied")}};
    };
    cutBound();
    ASSERT_TRUE(pump([&] { return log.count("Tunnel attached.") == 1; }))
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.count("Client open failed:403-Access denied"), 1);
    EXPECT_EQ(lineOf(attachedAt(kLast)), lineOf("Tunnel attached."));
    EXPECT_EQ(next.count("tunnel_attach"), 1) << "the standby that failed was bound again";
    EXPECT_TRUE(pump([&] { return client->downstream()->isReady(); }));
}

TEST_F(StandbyNodeTest, ABetterNodeTheSelectionFindsTakesTheTunnelFromTheStandbyMadeBeforeBroken) {
    serveLatency(last, 1);  // faster now than when it was ranked
    const int from = static_cast<int>(log.lines.size());
    cutBound();
    ASSERT_TRUE(pump([&] { return log.count("Tunnel attached.") == 2; }))
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(client->upstreamBindService()->boundNode(), last.address());

    const int standby = lineOf(attachedAt(kNext), from);
    const int bind = lineOf(bindWith(kLast), from);
    const int unbind = lineOf("Unbind with " + maskedAddress(next.address()).utf8(), from);
    const int attached = lineOf(attachedAt(kLast), from);
    EXPECT_TRUE(standby >= 0 && standby < bind && bind < unbind && unbind < attached)
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.count("Selecting switchs ..."), 2);
    EXPECT_TRUE(pump([&] { return client->downstream()->isReady(); }));
}

}  // namespace
}  // namespace tunnel::test
