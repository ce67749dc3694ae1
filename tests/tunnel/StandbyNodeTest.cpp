// When the bound node fails, the best other node of the last selection's scores takes the tunnel at
// once, while a new selection measures the nodes; the scores must be recent, and the standby neither
// failed nor in the /16 network of a node that did. Without one, the new selection decides. While the
// tunnel is bound and healthy, the best other nodes are measured again now and then, so that the scores
// stay recent however long ago the selection was.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "tunnel_client/service/StandbyRemeasure.h"
#include "tunnel_client/service/TunnelKeepService.h"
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
        EXPECT_EQ(remeasuredUnhealthy, 0)
            << "a re-measure ran while the tunnel was unbound, moving or selecting";
        client.reset();
        Timer::resetTestClock();
    }
    // Real time: runs the selector and ticks the client until pred holds.
    bool pump(const std::function<bool()>& pred, int timeoutMs = 5000) {
        return pumpUntil(
            selector,
            [&] {
                client->tick();
                const UpstreamBindService* bind = client->upstreamBindService();
                const NodeSelectService* selection = client->nodeSelectService();
                if (selection->isRemeasuring() &&
                    (!bind->isOpen() || bind->isMoving() || selection->isSelecting()))
                    ++remeasuredUnhealthy;
                return pred();
            },
            timeoutMs);
    }
    // Test clock: the tunnel stays bound for ms in steps of a second, the bound node feeding its silence
    // limits; a re-measure that starts is given the real time its answers take, unless `until` holds.
    void ageWhileBound(
        int ms, const std::function<bool()>& until = [] { return false; }) {
        for (int done = 0; done < ms && !until(); done += 1000) {
            bound.sendData(packet::makeAck(0xFFFFFFFFu));
            pumpFor(selector, 5);
            Timer::advanceTestClock(done + 1000 <= ms ? 1000 : static_cast<uint32_t>(ms - done));
            client->tick();
            ASSERT_TRUE(pump([&] { return until() || !client->nodeSelectService()->isRemeasuring(); }));
        }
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
    int remeasuredUnhealthy = 0;  // ticks after which a re-measure ran without a healthy tunnel
};

struct StandbyRow {
    const char* name;
    int ageMs;  // test clock moved between the selection and the cut, the tunnel bound
    // What next and last answer "latency_query" with from the selection on (20 and 40 at it), and
    // whether they answer 20 and 40 again at the cut.
    int latencies[2];
    bool answerAsBeforeAtTheCut;
    std::vector<const char*> failed;  // nodes marked failed before the cut (port 1)
    int standby;                      // the node bound before the new selection starts; -1: none
};

class StandbyRuleTest : public StandbyNodeTest, public ::testing::WithParamInterface<StandbyRow> {};

TEST_P(StandbyRuleTest, TakesTheTunnelBeforeTheNewSelectionOrLeavesItToTheSelection) {
    const StandbyRow& row = GetParam();
    serveLatency(next, row.latencies[0]);
    serveLatency(last, row.latencies[1]);
    ageWhileBound(row.ageMs);
    if (row.answerAsBeforeAtTheCut) {
        serveLatency(next, 20);
        serveLatency(last, 40);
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
    ::testing::Values(
        StandbyRow{"RecentScoresGiveTheNextBest", 0, {20, 40}, false, {}, kNext},
        StandbyRow{
            "ScoresOfAMinuteAgoAreStillRecent", StandbyRanking::kRecentMs - 1000, {20, 40}, false, {}, kNext},
        StandbyRow{"ScoresRenewedWhileBoundKeepTheStandbyForMinutes", 150000, {20, 40}, false, {}, kNext},
        StandbyRow{"ANodeThatFailsItsRemeasureIsPassedOver", 150000, {-1, 40}, false, {}, kLast},
        StandbyRow{"ARemeasureRanksTheNodesAsItFoundThem", 150000, {60, 40}, false, {}, kLast},
        StandbyRow{
            "NodesWhoseRemeasureGaveNoScoreGiveNone", StandbyRanking::kRecentMs + 1, {-1, -1}, true, {}, -1},
        StandbyRow{"AFailedNodeIsPassedOver", 0, {20, 40}, false, {"127.11.0.1"}, kLast},
        StandbyRow{"ANodeInTheNetworkOfAFailedOneIsPassedOver", 0, {20, 40}, false, {"127.11.9.9"}, kLast},
        StandbyRow{"NoneLeftGivesNone", 0, {20, 40}, false, {"127.11.0.1", "127.12.0.1"}, -1}),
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

TEST_F(StandbyNodeTest, ARemeasureAsksTheOtherNodesAFewQuestionsAndIsNoSelection) {
    const size_t boundConnections = bound.connections.size();
    const size_t otherConnections[2] = {next.connections.size(), last.connections.size()};
    const size_t lines = log.lines.size();
    ageWhileBound(150000);

    EXPECT_EQ(bound.connections.size(), boundConnections) << "the bound node was measured";
    const FakeNode* others[2] = {&next, &last};
    for (int i = 0; i < 2; ++i) {
        // A round at most every 45 s, at least every 35 s.
        const size_t rounds = others[i]->connections.size() - otherConnections[i];
        EXPECT_GE(rounds, 3u);
        EXPECT_LE(rounds, 5u);
        for (size_t c = otherConnections[i]; c < others[i]->connections.size(); ++c) {
            const std::vector<std::string>& methods = others[i]->connections[c]->methods;
            EXPECT_EQ(std::count(methods.begin(), methods.end(), "latency_query"),
                      StandbyRemeasure::kQueryCount);
            EXPECT_TRUE(others[i]->connections[c]->closed);
        }
    }
    EXPECT_EQ(log.lines.size(), lines) << ::testing::PrintToString(log.lines);
}

// A loop that sleeps until the next deadline must still wake for the next round of an idle tunnel.
TEST_F(StandbyNodeTest, TheNextRoundIsADeadlineOfTheKeepService) {
    ageWhileBound(61000);  // past the first optimise check: its timer no longer stands in for the round
    const int deadline = client->keepService()->nextDeadline();
    EXPECT_GE(deadline, 0) << "nothing would wake the loop for the next round";
    EXPECT_LE(deadline, StandbyRemeasure::kIntervalMs + StandbyRemeasure::kJitterMs);
}

TEST_F(StandbyNodeTest, ARemeasureUnderWayEndsWhenTheBoundNodeFails) {
    for (FakeNode* node : {&next, &last})
        node->mute.insert("latency_query");  // the round stays under way
    const size_t connections = next.connections.size();
    ageWhileBound(StandbyRemeasure::kIntervalMs + StandbyRemeasure::kJitterMs,
                  [&] { return next.connections.size() > connections && next.count("latency_query") > 0; });
    ASSERT_TRUE(client->nodeSelectService()->isRemeasuring());
    ASSERT_GT(next.connections.size(), connections);
    const FakeNode::ConnectionLog* measuring = next.connections.back().get();

    cutBound();
    ASSERT_TRUE(pump([&] { return log.count("Not alive, to unbind!") == 1; }));
    EXPECT_FALSE(client->nodeSelectService()->isRemeasuring());
    EXPECT_TRUE(pump([&] { return measuring->closed; }));
}

}  // namespace
}  // namespace tunnel::test
