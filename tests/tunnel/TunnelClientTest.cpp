#include "tunnel_client/TunnelClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForward.h"
#include "tunnel_client/forward/TcpForwardManager.h"
#include "tunnel_client/forward/UdpForward.h"
#include "tunnel_client/forward/UdpForwardManager.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/service/NodeSelectService.h"
#include "tunnel_client/service/OptimizeService.h"
#include "tunnel_client/service/TunnelKeepService.h"
#include "tunnel_client/service/UpstreamBindService.h"

namespace tunnel::test {
namespace {

using jx::core::Timer;

constexpr int64_t kTarget = 77;

// A tunnel client for target 77 on the test's selector, its log recorded.
class TunnelClientTest : public ::testing::Test {
  protected:
    void SetUp() override { client = makeClient(); }
    void TearDown() override {
        client.reset();
        Timer::resetTestClock();
    }
    std::unique_ptr<TunnelClient> makeClient() {
        return std::make_unique<TunnelClient>(&log, &selector, LoginInfo{"tok", "1.0"}, kTarget,
                                              jx::net::IpAddress(0x7F000001u), "", false);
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
    // Test clock: steps of 100 ms, each with a tick and a selector cycle that does not wait.
    void stepClock(int ms) {
        for (int done = 0; done < ms; done += 100) {
            Timer::advanceTestClock(100);
            client->tick();
            selector.runOnce(0);
        }
    }
    void addNode(FakeNode& node, const char* type = "standard") {
        ASSERT_TRUE(client->addNode(node.address(), type));
    }
    static std::string masked(const FakeNode& node) { return maskedAddress(node.address()).utf8(); }
    TunnelKeepService* keep() { return client->keepService(); }

    jx::net::SocketEventSelector selector{1000};
    RecordingLog log;
    // Declared after the log and the selector so that it is destroyed before them.
    std::unique_ptr<TunnelClient> client;
};

TEST_F(TunnelClientTest, WithoutNodesTheTenthFailureBacksOffFromFiveSecondsToFiveMinutesWithJitter) {
    for (int i = 0; i < 200 && log.count("Too many errors") == 0; ++i)
        stepClock(100);
    EXPECT_EQ(log.count("warn [Client] [127.0.0.1] No switchs are available!"), 10);
    EXPECT_EQ(log.count("Selecting switchs ..."), 10);
    EXPECT_EQ(log.count("info [Client] [127.0.0.1] Too many errors, reselect later."), 1);
    EXPECT_FALSE(client->isOpening());

    // Failures 10 to 17 and the base of the wait after each.
    const int bases[] = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000};
    std::set<int> draws;
    for (int base : bases) {
        const int wait = keep()->currentWaitMs();
        EXPECT_GE(wait, base * 8 / 10) << "after a wait of base " << base;
        EXPECT_LE(wait, base * 12 / 10) << "after a wait of base " << base;
        draws.insert(wait * 100 / base);
        const int selections = log.count("Selecting switchs ...");
        stepClock(wait - 200);
        EXPECT_EQ(log.count("Selecting switchs ..."), selections) << "a selection started during the wait";
        stepClock(300);
        EXPECT_EQ(log.count("Selecting switchs ..."), selections + 1) << "no selection after the wait";
        for (int i = 0; i < 20 && keep()->currentWaitMs() == 0; ++i)
            stepClock(100);
    }
    EXPECT_EQ(log.count("Too many errors"), 9) << "every failure after the tenth waits again";
    EXPECT_GT(draws.size(), 1u) << "every wait had the same share of its base";
}

TEST_F(TunnelClientTest, ANetworkChangeEndsTheWaitAndASuccessfulSelectionEndsTheBackOff) {
    for (int i = 0; i < 200 && keep()->currentWaitMs() == 0; ++i)
        stepClock(100);
    ASSERT_GE(keep()->currentWaitMs(), 4000);
    const int selections = log.count("Selecting switchs ...");
    client->networkChanged();
    stepClock(200);  // the next check, once the failed selection is collected
    EXPECT_EQ(log.count("Selecting switchs ..."), selections + 1) << "the wait did not end";
    for (int i = 0; i < 20 && keep()->currentWaitMs() == 0; ++i)
        stepClock(100);
    EXPECT_GE(keep()->currentWaitMs(), 8000) << "a network change does not restart the schedule";

    // A node appears and the network changes: the selection that follows succeeds.
    FakeNode node(&selector);
    serveLogin(node);
    serveLatency(node, 5);
    addNode(node);
    client->networkChanged();
    ASSERT_TRUE(pump([&] { return client->isOpen(); }));
    EXPECT_EQ(keep()->failureCount(), 0);
    EXPECT_EQ(keep()->currentWaitMs(), 0);
}

TEST_F(TunnelClientTest, ACreatedTunnelIsAttachedAtTheNextNodeAfterAFailure) {
    FakeNode first(&selector);
    FakeNode second(&selector);
    for (FakeNode* node : {&first, &second})
        serveLogin(*node);
    // The node with the lower latency wins the first selection, so 5 against 60 makes the order of
    // the two binds predictable.
    serveLatency(first, 5);
    serveLatency(second, 60);
    addNode(first);
    addNode(second);

    ASSERT_TRUE(pump([&] { return client->isOpen() && client->downstream()->isReady(); }));
    // The flag stays true after the open has succeeded; it is not limited to the time the open is
    // under way.
    EXPECT_TRUE(client->isOpening());
    EXPECT_EQ(log.count("Bind with " + masked(first)), 1);
    // The tunnel's name in the log joins the target and the tunnel id: 77 and t-1 give 77-t-1.
    EXPECT_EQ(
        log.count("info [Client] [127.0.0.1] Tunnel created. Switch:" + masked(first) + ", Tunnel:77-t-1"),
        1);
    EXPECT_EQ(log.count("[Tunnel] open."), 1);
    EXPECT_EQ(client->downstream()->tunnelId().utf8(), "t-1");

    // The first node fails and cannot reach the target any more.
    serveLatency(first, -1);
    // The latency was changed before the abort, so the selection that follows the loss already
    // finds this node unusable. With its old value of 5 it could win again over 60.
    first.abort();
    ASSERT_TRUE(pump([&] { return log.count("Tunnel attached.") == 1; }));
    EXPECT_EQ(log.count("Client closed."), 1);
    EXPECT_EQ(log.count("warn [Client] [127.0.0.1] Not alive, to unbind!"), 1);
    EXPECT_EQ(log.count("Unbind with " + masked(first)), 1);
    EXPECT_EQ(log.count("Tunnel attached. Switch:" + masked(second) + ", Tunnel:77-t-1"), 1);
    // An attach without a create shows that the client carried the tunnel id over from the first
    // node and did not start afresh on the second.
    ASSERT_EQ(second.count("tunnel_attach"), 1);
    EXPECT_EQ(second.count("tunnel_create"), 0);
    ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));
    EXPECT_EQ(log.count("[Tunnel] open."), 1) << "the downstream tunnel stayed open across the switch";
}

// Once open and idle, nothing but the acknowledgement is due soon: no check polls every cycle, so the
// worker's wait lasts until the acknowledgement.
TEST_F(TunnelClientTest, AnOpenIdleClientHasNothingDueBeforeItsAcknowledgement) {
    FakeNode node(&selector);
    serveLogin(node);
    serveLatency(node, 5);
    addNode(node);
    ASSERT_TRUE(pump([&] { return client->isOpen() && client->downstream()->isReady(); }));
    Timer::holdTestClock();
    int deadline = client->nextDeadline();
    // What the opening left due (the first acknowledgement, the keep service's check after it).
    for (int i = 0; i < 20 && deadline <= 100; ++i) {
        Timer::advanceTestClock(static_cast<uint32_t>(deadline));
        client->tick();
        selector.runOnce(0);
        deadline = client->nextDeadline();
    }
    EXPECT_GT(deadline, 100);
    EXPECT_LE(deadline, TunnelCore::kAckIntervalMs);
}

struct AttachErrorRow {
    const char* name;
    const char* code;
    const char* message;
    std::string line;
    bool forgetsTheTunnel;  // and creates a new one at the same node, which is not marked failed
};

void PrintTo(const AttachErrorRow& row, std::ostream* out) {
    *out << row.name;
}

class AttachErrorTest : public TunnelClientTest, public ::testing::WithParamInterface<AttachErrorRow> {};

TEST_P(AttachErrorTest, IsLoggedAndMarksTheNodeFailedUnlessItOnlyLostTheTunnel) {
    const AttachErrorRow& row = GetParam();
    FakeNode first(&selector);
    FakeNode second(&selector);
    for (FakeNode* node : {&first, &second})
        serveLogin(*node);
    second.handlers["tunnel_attach"] = [&row](const Dict&) {
        return Dict{{"error_code", Binary(row.code)}, {"error_msg", Binary(row.message)}};
    };
    serveLatency(first, 5);
    serveLatency(second, 60);
    addNode(first);
    addNode(second);
    ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));

    serveLatency(first, -1);
    first.abort();
    ASSERT_TRUE(pump([&] { return log.count("Client open failed:") == 1; }));
    EXPECT_EQ(log.count("warn [Client] [127.0.0.1] " + row.line), 1);
    EXPECT_EQ(client->downstream()->isOpen(), !row.forgetsTheTunnel);
    EXPECT_EQ(client->upstreamBindService()->rememberedTunnel().tunnelId.isEmpty(), row.forgetsTheTunnel);
    // Both nodes share a /16 network: one marked failed leaves no standard node a selection would take.
    EXPECT_EQ(client->nodeSelectService()->hasCandidate(false), row.forgetsTheTunnel);

    // A node that lost the tunnel gets a new one at once; a failed node is now a last resort, and the
    // only node with a score, so the next selection binds it again.
    second.handlers["tunnel_attach"] = [](const Dict&) { return Dict{}; };
    ASSERT_TRUE(pump([&] { return client->isOpen(); }));
    EXPECT_EQ(second.count("tunnel_create"), row.forgetsTheTunnel ? 1 : 0);
    EXPECT_EQ(second.count("tunnel_attach"), row.forgetsTheTunnel ? 1 : 2);
    // The start's selection and the one that runs while the standby attaches: a failed attach binds
    // what that one found.
    EXPECT_EQ(log.count("Selecting switchs ..."), 2);
    if (row.forgetsTheTunnel) {
        EXPECT_EQ(log.count("Tunnel created. Switch:" + masked(second)), 1);
    }
}

// The last argument turns the row names into test names, so they must be unique and made of
// letters and digits. The row with an empty message expects the dash after the code to remain.
INSTANTIATE_TEST_SUITE_P(Errors, AttachErrorTest,
                         ::testing::Values(AttachErrorRow{"UnknownTunnel", "201", "Tunnel not found",
                                                          "Client open failed:201-Tunnel not found", true},
                                           AttachErrorRow{"EmptyMessage", "403", "",
                                                          "Client open failed:403-", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelClientTest, ADeadTunnelEndsTheAttachUnderWayAndTheNextBindCreates) {
    FakeNode first(&selector);
    FakeNode second(&selector);
    for (FakeNode* node : {&first, &second})
        serveLogin(*node);
    // The node receives the attach but does not answer it, which holds the client in the middle of
    // opening. It stays mute to the end, so the final bind can only succeed through a create.
    second.mute.insert("tunnel_attach");
    serveLatency(first, 5);
    serveLatency(second, 60);
    addNode(first);
    addNode(second);
    ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));
    serveLatency(first, -1);
    first.abort();
    ASSERT_TRUE(pump([&] { return second.count("tunnel_attach") == 1; }));
    EXPECT_TRUE(client->isOpening());

    // 30 s without a packet from any node: the tunnel is dead while the attach still waits.
    Timer::advanceTestClock(30000);
    // A single tick must notice the dead tunnel, give up the pending attach and forget the id; the
    // checks below run without any further pumping.
    client->tick();
    EXPECT_EQ(log.count("warn [Client] [127.0.0.1] [Tunnel] Not alive, close."), 1);
    EXPECT_EQ(log.count("Unbind with " + masked(second)), 1);
    EXPECT_FALSE(client->downstream()->isOpen());
    EXPECT_TRUE(client->upstreamBindService()->rememberedTunnel().tunnelId.isEmpty());

    ASSERT_TRUE(pump([&] { return client->isOpen(); }));
    EXPECT_EQ(second.count("tunnel_create"), 1);
    ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));
    // One line for the tunnel that died and one for its replacement, since the downstream tunnel
    // had to be opened again.
    EXPECT_EQ(log.count("[Tunnel] open."), 2);
}

// The node the selection prefers answers the attach one byte a second: at the opening deadline it is
// marked failed like a node that refused, and the next selection takes another node, which carries the
// tunnel within 15 s of the failure.
TEST_F(TunnelClientTest, ANodeThatDripsItsAttachAnswerGivesWayToAnother) {
    // Three /16 networks, so that marking one node failed leaves the others ordinary.
    FakeNode first(&selector, 0x7F010001u);
    FakeNode dripping(&selector, 0x7F020001u);
    FakeNode other(&selector, 0x7F030001u);
    for (FakeNode* node : {&first, &dripping, &other})
        serveLogin(*node);
    dripping.drip.insert("tunnel_attach");
    serveLatency(first, 5);
    serveLatency(dripping, 10);
    serveLatency(other, 60);
    addNode(first);
    addNode(dripping);
    addNode(other);
    ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));

    serveLatency(first, -1);
    first.abort();
    ASSERT_TRUE(pump([&] { return log.count("Client closed.") == 1; }));
    int elapsedMs = 0;
    for (; elapsedMs < 20000 && log.count("Tunnel attached.") == 0; elapsedMs += 100) {
        Timer::advanceTestClock(100);
        client->tick();
        pumpFor(selector, 5);
        if (elapsedMs % 1000 == 0)
            dripping.dripByte();
    }
    EXPECT_LE(elapsedMs, 15000);
    EXPECT_EQ(log.count("warn [Client] [127.0.0.1] Client open failed:-1-Tunnel open timed out"), 1);
    EXPECT_EQ(log.count("Tunnel attached. Switch:" + masked(other) + ", Tunnel:77-t-1"), 1);
    EXPECT_EQ(dripping.count("tunnel_attach"), 1) << "the node that missed its deadline was chosen again";
    ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));
    EXPECT_EQ(log.count("[Tunnel] open."), 1);
}

// At the start the best-measured node answers its create one byte a second. It misses the opening
// deadline, and the next selection takes its /16 neighbour rather than the node again, within the
// wrapper's 12 s start-up wait.
TEST_F(TunnelClientTest, ADrippingNodeChosenFirstGivesWayToItsNeighbourWithinTheStartUpWait) {
    FakeNode dripping(&selector);
    FakeNode healthy(&selector);
    for (FakeNode* node : {&dripping, &healthy})
        serveLogin(*node);
    dripping.drip.insert("tunnel_create");
    serveLatency(dripping, 5);
    serveLatency(healthy, 1000);
    addNode(dripping);
    addNode(healthy);
    int elapsedMs = 0;
    for (; elapsedMs < 20000 && !client->isOpen(); elapsedMs += 100) {
        Timer::advanceTestClock(100);
        client->tick();
        pumpFor(selector, 5);
        if (elapsedMs % 1000 == 0)
            dripping.dripByte();
    }
    ASSERT_TRUE(client->isOpen());
    EXPECT_EQ(client->upstreamBindService()->boundNode(), healthy.address());
    EXPECT_EQ(log.count("warn [Client] [127.0.0.1] Client open failed:-1-Tunnel open timed out"), 1);
    EXPECT_EQ(dripping.count("tunnel_create"), 1) << "the node that missed its deadline was chosen again";
    // Well inside the wait, which must also hold the account calls and a loaded device's late ticks.
    EXPECT_LE(elapsedMs, 8000);
}

// Traffic counted by the downstream tunnel: received bytes in an acknowledgement-shaped packet (it
// releases nothing and takes no sequence number), sent bytes in a numbered packet.
void addTraffic(ForwardTunnel* tunnel, int received, int sent) {
    // Amounts smaller than an acknowledgement are skipped, so zero or a negative number adds no
    // received traffic.
    if (received >= packet::kAckSize) {
        Binary in = packet::makeAck(0xFFFFFFFFu);
        in.resize(received);
        tunnel->receive(in);
    }
    if (sent > 0) {
        Binary out = packet::makeClose(packet::kTcp, 1);
        out.resize(sent);
        // The tunnel has to accept the packet even in the rate tests, where no node is bound.
        ASSERT_TRUE(tunnel->send(out));
    }
}

// Both flags may be false: a rate from 131072 to 524287 is neither high nor low, which keeps the
// tunnel where it is.
struct RateRow {
    const char* name;
    int received;  // bytes per second over the window under test
    int sent;
    bool high;
    bool low;
};

class ShortWindowRateTest : public TunnelClientTest, public ::testing::WithParamInterface<RateRow> {};

// The 10-second window completed; the 60-second one has not yet.
TEST_P(ShortWindowRateTest, ThresholdsAtTheirBoundaries) {
    const RateRow& row = GetParam();
    ForwardTunnel* tunnel = client->downstream();
    ASSERT_TRUE(tunnel->open("t"));
    addTraffic(tunnel, row.received * 10, row.sent * 10);
    Timer::advanceTestClock(10000);
    tunnel->tick();
    OptimizeService optimize(client->downstream());
    EXPECT_EQ(optimize.bandwidthIsHigh(), row.high);
    EXPECT_EQ(optimize.bandwidthIsLow(), row.low);
}

// The rows come in pairs one byte per second apart, around 524288 (512 * 1024) and 131072 (128 *
// 1024). One direction alone is enough to make the rate high or to stop it being low, as the other
// stays at zero.
INSTANTIATE_TEST_SUITE_P(Rates, ShortWindowRateTest,
                         ::testing::Values(RateRow{"Idle", 0, 0, false, true},
                                           RateRow{"ReceivedAtTheHighLimit", 524287, 0, false, false},
                                           RateRow{"ReceivedAboveTheHighLimit", 524288, 0, true, false},
                                           RateRow{"SentAtTheHighLimit", 0, 524287, false, false},
                                           RateRow{"SentAboveTheHighLimit", 0, 524288, true, false},
                                           RateRow{"ReceivedAtTheLowLimit", 131071, 0, false, true},
                                           RateRow{"ReceivedAboveTheLowLimit", 131072, 0, false, false},
                                           RateRow{"SentAtTheLowLimit", 0, 131071, false, true},
                                           RateRow{"SentAboveTheLowLimit", 0, 131072, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class LongWindowRateTest : public TunnelClientTest, public ::testing::WithParamInterface<RateRow> {};

// All traffic in the first seconds of the 60-second window: the last 10-second window is quiet.
TEST_P(LongWindowRateTest, OnlyTheLowLimitApplies) {
    const RateRow& row = GetParam();
    ForwardTunnel* tunnel = client->downstream();
    ASSERT_TRUE(tunnel->open("t"));
    constexpr int kKeepAlive = 6;  // one acknowledgement half way, so the tunnel stays alive
    addTraffic(tunnel, row.received * 60 - kKeepAlive, row.sent * 60);
    Timer::advanceTestClock(25000);
    tunnel->tick();
    addTraffic(tunnel, kKeepAlive, 0);
    Timer::advanceTestClock(25000);
    tunnel->tick();
    Timer::advanceTestClock(10000);
    tunnel->tick();
    EXPECT_EQ(tunnel->trafficStats().shortStat().receivedRate(), 0);
    OptimizeService optimize(client->downstream());
    EXPECT_EQ(optimize.bandwidthIsHigh(), row.high);
    EXPECT_EQ(optimize.bandwidthIsLow(), row.low);
}

INSTANTIATE_TEST_SUITE_P(Rates, LongWindowRateTest,
                         ::testing::Values(RateRow{"ReceivedAtTheLowLimit", 131071, 0, false, true},
                                           RateRow{"ReceivedAboveTheLowLimit", 131072, 0, false, false},
                                           RateRow{"SentAtTheLowLimit", 0, 131071, false, true},
                                           RateRow{"SentAboveTheLowLimit", 0, 131072, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tunnel bound to a standard node, with a bandwidth node beside it; the test clock moves a second at a
// time, and the bound node acknowledges nothing each second, so its client does not fall silent.
class TunnelMoveTest : public TunnelClientTest {
  protected:
    void SetUp() override {
        TunnelClientTest::SetUp();
        for (FakeNode* node : {&standard, &bandwidth}) {
            serveLogin(*node);
            serveLatency(*node, 5);
        }
        addNode(standard, "standard");
        addNode(bandwidth, "bandwidth");
        ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));
        ASSERT_EQ(log.count("Tunnel created. Switch:" + masked(standard)), 1);
    }
    // Seconds of the test clock, each with a packet from the node that carries the tunnel.
    void live(FakeNode& carrier, int seconds) {
        for (int second = 0; second < seconds; ++second) {
            carrier.sendData(packet::makeAck(0xFFFFFFFFu));
            pumpFor(selector, 10);
            Timer::advanceTestClock(1000);
            client->tick();
        }
    }
    // 600000 bytes per second for 10 s: the next check moves the tunnel for bandwidth.
    void busy(FakeNode& carrier) {
        addTraffic(client->downstream(), 6000000, 0);
        live(carrier, 10);
    }
    // The index of the first log line containing text, or -1.
    int lineOf(const std::string& text) const {
        for (size_t i = 0; i < log.lines.size(); ++i) {
            if (log.lines[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    }

    FakeNode standard{&selector};
    FakeNode bandwidth{&selector};
};

TEST_F(TunnelMoveTest, BusyTunnelMovesToTheBandwidthNodeAndBackWhenQuiet) {
    busy(standard);
    EXPECT_EQ(log.count("info [Client] [127.0.0.1] Optimize as bandwidth, to unbind."), 1);
    ASSERT_TRUE(pump([&] { return log.count("Tunnel attached.") == 1; }));
    EXPECT_EQ(log.count("Tunnel attached. Switch:" + masked(bandwidth)), 1);
    EXPECT_TRUE(pump([&] { return client->keepService()->isOnBandwidthNode(); }));

    // A minute of quiet: back to a standard node.
    live(bandwidth, 61);
    EXPECT_EQ(log.count("Optimize as standard, to unbind."), 1);
    ASSERT_TRUE(pump([&] { return log.count("Tunnel attached.") == 2; }));
    EXPECT_EQ(log.count("Tunnel attached. Switch:" + masked(standard)), 1);
    EXPECT_TRUE(pump([&] { return !client->keepService()->isOnBandwidthNode(); }));
}

TEST_F(TunnelMoveTest, TheOldNodeCarriesTheTunnelUntilTheNewOneAttachedIt) {
    bandwidth.mute.insert("tunnel_attach");
    busy(standard);
    // A packet the standard node never acknowledges: the new node must get it again. (Sent once the move
    // is decided: ten seconds unacknowledged would make the standard node a stalled one.)
    Binary kept = packet::makeClose(packet::kTcp, 9);
    ASSERT_TRUE(client->downstream()->send(kept));
    ASSERT_TRUE(pump([&] { return bandwidth.count("tunnel_attach") == 1; }));

    const FakeNode::ConnectionLog* old = standard.connectionWith("tunnel_create");
    ASSERT_NE(old, nullptr);
    pumpFor(selector, 50);
    EXPECT_FALSE(old->closed) << "the old node was left before the new one attached";
    EXPECT_EQ(client->upstreamBindService()->boundNode(), standard.address());
    EXPECT_TRUE(client->downstream()->isReady());

    bandwidth.sendDictionary(Dict{{"@", Binary("return")}});
    ASSERT_TRUE(pump([&] { return log.count("Tunnel attached.") == 1; }));
    EXPECT_EQ(client->upstreamBindService()->boundNode(), bandwidth.address());
    EXPECT_TRUE(pump([&] { return old->closed; })) << "the old node's connection stayed open";
    ASSERT_FALSE(bandwidth.data.empty());
    EXPECT_EQ(bandwidth.data.front(), kept) << "the kept packet was not sent again first";

    // The decision, the new bind, then the unbind of the old node and the attach.
    const int decision = lineOf("Optimize as bandwidth, to unbind.");
    const int bind = lineOf("Bind with " + masked(bandwidth));
    const int unbind = lineOf("Unbind with " + masked(standard));
    const int attached = lineOf("Tunnel attached. Switch:" + masked(bandwidth));
    EXPECT_TRUE(decision >= 0 && decision < bind && bind < unbind && unbind < attached)
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.count("Not alive"), 0);
}

TEST_F(TunnelMoveTest, AFailedAttachLeavesTheTunnelOnTheOldNode) {
    bandwidth.handlers["tunnel_attach"] = [](const Dict&) {
        return Dict{{"error_code", Binary("403")}, {"error_msg", Binary("Access denied")}};
    };
    busy(standard);
    ASSERT_TRUE(pump([&] { return log.count("Client open failed:403-Access denied") == 1; }));
    ASSERT_TRUE(pump([&] { return !client->upstreamBindService()->isMoving(); }));
    EXPECT_EQ(client->upstreamBindService()->boundNode(), standard.address());
    EXPECT_TRUE(client->downstream()->isReady());
    EXPECT_TRUE(client->upstreamBindService()->isOpen());
    EXPECT_FALSE(standard.connectionWith("tunnel_create")->closed);
    EXPECT_FALSE(client->keepService()->isOnBandwidthNode());

    // The bandwidth node is marked failed now: the next busy minute does not try again.
    live(standard, 60);
    EXPECT_EQ(log.count("Optimize as bandwidth"), 1);
    EXPECT_EQ(bandwidth.count("tunnel_attach"), 1);
}

// A move whose selection finds no node logs the node's error text, escaped like every peer's text: a
// node cannot start a log line of its own.
TEST_F(TunnelMoveTest, AFailedMoveSelectionLogsTheNodesErrorEscaped) {
    for (FakeNode* node : {&standard, &bandwidth}) {
        node->handlers["latency_query"] = [](const Dict&) {
            return Dict{{"error_code", Binary("500")}, {"error_msg", Binary("Busy\n[Client] forged")}};
        };
    }
    busy(standard);
    EXPECT_EQ(log.count("Optimize as bandwidth, to unbind."), 1);
    ASSERT_TRUE(pump([&] { return !client->nodeSelectService()->isSelecting(); }));
    EXPECT_EQ(log.count("warn [Client] [127.0.0.1] Busy\\x0A[Client] forged"), 1)
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.count("\n"), 0);
    EXPECT_EQ(client->upstreamBindService()->boundNode(), standard.address());
}

TEST_F(TunnelMoveTest, ASelectionThatReturnsTheBoundNodeChangesNothing) {
    serveLatency(bandwidth, -1);  // known and not failed, but without a score
    busy(standard);
    EXPECT_EQ(log.count("Optimize as bandwidth, to unbind."), 1);
    ASSERT_TRUE(pump([&] { return !client->nodeSelectService()->isSelecting(); }));
    EXPECT_EQ(log.count("Bind with"), 1);
    EXPECT_EQ(log.count("Unbind with"), 0);
    EXPECT_EQ(client->upstreamBindService()->boundNode(), standard.address());
    EXPECT_FALSE(standard.connectionWith("tunnel_create")->closed);
    EXPECT_EQ(bandwidth.count("tunnel_attach"), 0);
}

struct NoMoveRow {
    const char* name;
    const char* boundType;  // the node the tunnel is bound to
    const char* otherType;  // the only other node
    bool busy;              // high traffic (else quiet)
    bool otherFailed;       // the other node was marked failed
};

TEST_F(TunnelMoveTest, AQuietTunnelStaysOnTheBandwidthNodeWhileNoStandardNodeCanTakeIt) {
    busy(standard);
    ASSERT_TRUE(pump([&] { return client->keepService()->isOnBandwidthNode(); }));
    client->nodeSelectService()->markFailed(standard.address());
    const int selections = log.count("Selecting switchs ...");
    live(bandwidth, 70);
    EXPECT_EQ(log.count("Optimize as standard"), 0);
    EXPECT_EQ(log.count("Selecting switchs ..."), selections);
    EXPECT_EQ(client->upstreamBindService()->boundNode(), bandwidth.address());
}

class NoMoveTest : public TunnelClientTest, public ::testing::WithParamInterface<NoMoveRow> {};

// Without a node of the other class that a selection could take, the tunnel stays and nothing is
// selected.
TEST_P(NoMoveTest, TheTunnelStaysAndNothingIsSelected) {
    const NoMoveRow& row = GetParam();
    FakeNode bound(&selector);
    FakeNode other(&selector, 0x7F140001u);  // 127.20.0.1: a /16 network of its own
    for (FakeNode* node : {&bound, &other})
        serveLogin(*node);
    serveLatency(bound, 5);
    serveLatency(other, 60);
    addNode(bound, row.boundType);
    addNode(other, row.otherType);
    ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));
    ASSERT_EQ(client->upstreamBindService()->boundNode(), bound.address());
    if (row.otherFailed)
        client->nodeSelectService()->markFailed(other.address());

    if (row.busy)
        addTraffic(client->downstream(), 6000000, 0);
    for (int second = 0; second < 70; ++second) {
        bound.sendData(packet::makeAck(0xFFFFFFFFu));
        pumpFor(selector, 5);
        Timer::advanceTestClock(1000);
        client->tick();
    }
    EXPECT_EQ(log.count("Optimize as"), 0);
    EXPECT_EQ(log.count("Selecting switchs ..."), 1);
    EXPECT_EQ(client->upstreamBindService()->boundNode(), bound.address());
    EXPECT_FALSE(bound.connectionWith("tunnel_create")->closed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NoMoveTest,
    ::testing::Values(NoMoveRow{"BusyWithoutABandwidthNode", "standard", "defence", true, false},
                      NoMoveRow{"BusyWithAFailedBandwidthNode", "standard", "bandwidth", true, true},
                      NoMoveRow{"BusyWithOnlyStandardNodes", "standard", "standard", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelClientTest, ForwardsEachPortOnceAndTakeConnectionsOnlyOnceOpen) {
    // Port 0 lets the system pick a free port; the real number is read back so that the second add
    // asks for a port already taken.
    ASSERT_TRUE(client->addTcpForward(0));
    const int port = client->downstream()->tcpForwardManager()->forwards()[0]->port();
    EXPECT_FALSE(client->addTcpForward(port));

    ASSERT_TRUE(client->addUdpForward(0));
    // The downstream tunnel hands out its UDP manager under another type, so the cast is needed to
    // reach the list of forwards.
    auto* udp = static_cast<UdpForwardManager*>(client->downstream()->udpForwardManager());
    EXPECT_FALSE(client->addUdpForward(udp->forwards()[0]->port()));

    AppSocket early(static_cast<uint16_t>(port));
    // The listener takes connections although no node was added and the tunnel cannot open. The
    // refusal therefore shows up afterwards, as an end or a reset of a connection that was made.
    ASSERT_TRUE(early.connected);
    ASSERT_TRUE(pump([&] {
        early.read();
        return early.eof || early.reset;
    }));
}

TEST_F(TunnelClientTest, DestructionEndsForwardedConnectionsAndUnbinds) {
    FakeNode node(&selector);
    serveLogin(node);
    serveLatency(node, 5);
    addNode(node);
    ASSERT_TRUE(client->addTcpForward(0));
    const int port = client->downstream()->tcpForwardManager()->forwards()[0]->port();
    ASSERT_TRUE(pump([&] { return client->downstream()->isReady(); }));
    AppSocket app(static_cast<uint16_t>(port));
    // A connect can complete before the forward has picked the connection up, so the test waits
    // for the channel; otherwise there might be nothing forwarded to end.
    ASSERT_TRUE(
        pump([&] { return client->downstream()->tcpForwardManager()->forwards()[0]->channelCount() == 1; }));

    client.reset();
    EXPECT_EQ(log.count("Unbind with " + masked(node)), 1);
    // The fixture's pump() would tick the client, which is gone, so the selector is run directly
    // here. It still has to run for the application and the node to see their sockets close.
    ASSERT_TRUE(pumpUntil(selector, [&] {
        app.read();
        return app.eof || app.reset;
    }));
    EXPECT_TRUE(pumpUntil(selector, [&] { return node.closed; }));
}

}  // namespace
}  // namespace tunnel::test
