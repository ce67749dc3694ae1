#include "tunnel_client/engine/TunnelCore.h"

#include <gtest/gtest.h>

#include "CoreTestSupport.h"

namespace tunnel::test {
namespace {

constexpr int kFirst = 131072;
constexpr int kMiB = 1048576;

// A tunnel bound to a recording upstream, with one connected TCP channel whose data make the packets.
class TunnelCoreTest : public ::testing::Test {
  protected:
    explicit TunnelCoreTest(int64_t backupLimit = BackupQueue::kDefaultLimit)
        : core(jx::core::String(), kFirst, backupLimit) {}

    void SetUp() override {
        ASSERT_TRUE(core.open("t", now));
        core.setUpstream(&upstream, now);
        id = core.openChannel(packet::kTcp, 80, &port, now);
        ASSERT_NE(id, 0);
        node(packet::makeOpenReply(packet::kTcp, id, 1));
    }

    // Acknowledgements carry their number where other packets carry theirs.
    void node(const Binary& p) { core.receive(packet::isAck(p) ? p : fromNode(p, nodeSeq++), now); }
    void nodeData(const std::string& s, uint32_t seq) {
        core.receive(
            fromNode(packet::makeData(packet::kTcp, id, bytesOf(s).data(), static_cast<int>(s.size())), seq),
            now);
    }
    // The application wrote bytes: one data message per call (below the piece size).
    void appData(int bytes) {
        const std::string s(static_cast<size_t>(bytes), 'a');
        core.applicationData(packet::kTcp, id, &port, bytesOf(s).data(), bytes, now);
    }
    void advance(uint32_t ms) { now += ms; }
    static uint32_t seqOf(const Binary& p) { return jx::core::readLE32(p.data() + 2); }

    uint32_t now = 5000;
    TunnelCore core;
    FakeUpstream upstream;
    FakePort port;
    uint16_t id = 0;
    uint32_t nodeSeq = 0;
};

TEST_F(TunnelCoreTest, TheFirstTickAcknowledgesNothingReceivedAndThenEveryHalfSecond) {
    EXPECT_EQ(core.msUntilNextTick(now), 0);
    upstream.packets.clear();
    core.tick(now);
    ASSERT_EQ(upstream.packets.size(), 1u);
    EXPECT_EQ(upstream.packets[0], ack(0));  // the open reply was number 0
    EXPECT_EQ(core.msUntilNextTick(now), TunnelCore::kAckIntervalMs);
    advance(499);
    core.tick(now);
    EXPECT_EQ(upstream.packets.size(), 1u);
    EXPECT_EQ(core.nextDeadline(now), now + 1);
    advance(1);
    core.tick(now);
    EXPECT_EQ(upstream.packets.size(), 2u);
    // A late tick does not make the next ones drift.
    advance(700);
    core.tick(now);
    EXPECT_EQ(core.msUntilNextTick(now), 300);

    TunnelCore fresh;
    FakeUpstream freshUp;
    ASSERT_TRUE(fresh.open("t", 0));
    EXPECT_FALSE(fresh.open("t", 0));
    fresh.setUpstream(&freshUp, 0);
    fresh.tick(0);
    ASSERT_EQ(freshUp.packets.size(), 1u);
    EXPECT_EQ(freshUp.packets[0], Binary(std::string("\x01\x01\xFF\xFF\xFF\xFF", 6)));
}

TEST_F(TunnelCoreTest, PacketsAreNumberedAndAcknowledgementsReleaseThem) {
    // The open and the first grant are 0 and 1.
    ASSERT_EQ(upstream.script(), "OW");
    appData(100);
    appData(100);
    ASSERT_EQ(upstream.script(), "OWDD");
    ASSERT_EQ(core.backups().count(), 4);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(seqOf(upstream.packets[i]), i);
    struct Row {
        uint32_t ack;
        bool accepted;
        int kept;
    };
    // FF FF FF FF is what a node says before anything arrived; beyond the last number is a faulty node.
    const Row rows[] = {{1, true, 2},  {0xFFFFFFFFu, true, 2},
                        {4, false, 2}, {0x7FFFFFFFu, false, 2},
                        {1, true, 2},  {3, true, 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(core.receive(ack(row.ack), now), row.accepted) << row.ack;
        EXPECT_EQ(core.backups().count(), row.kept) << row.ack;
    }
}

TEST_F(TunnelCoreTest, TheNodesPacketsAreDeliveredInOrderOnly) {
    const struct {
        uint32_t seq;
        const char* text;
    } rows[] = {{1, "a"}, {2, "b"}, {2, "x"}, {4, "y"}, {3, "c"}};
    for (const auto& row : rows)
        nodeData(row.text, row.seq);
    EXPECT_EQ(port.written.toStdString(), "abc");
    EXPECT_EQ(core.nextReceiveSequence(), 4u);
    upstream.packets.clear();
    core.tick(now);
    ASSERT_EQ(upstream.packets.size(), 1u);
    EXPECT_EQ(upstream.packets[0], ack(3));
}

TEST_F(TunnelCoreTest, ThirtySecondsOfSilenceMakeItDead) {
    advance(20000);
    node(ack(0xFFFFFFFFu));  // any packet restarts the 30 s
    advance(20000);
    core.tick(now);
    EXPECT_EQ(core.msUntilNextTick(now) <= 10000, true);
    advance(10000);
    core.tick(now);
    EXPECT_FALSE(core.isAlive());
    EXPECT_TRUE(core.isOpen());
    EXPECT_EQ(core.msUntilNextTick(now), -1);
    const size_t before = upstream.packets.size();
    appData(10);  // refused: it waits in the channel
    EXPECT_EQ(upstream.packets.size(), before);
    EXPECT_EQ(core.openChannel(packet::kTcp, 80, &port, now), 0);
    nodeData("z", nodeSeq);
    EXPECT_EQ(port.written.length(), 0);
}

TEST_F(TunnelCoreTest, EightMebibytesReceivedAreAcknowledgedAtOnce) {
    core.tick(now);
    upstream.packets.clear();
    // Window messages of 1 MiB each (padded), which the channel reads and ignores past the grant.
    for (int i = 0; i < 8; ++i) {
        Binary p = packet::makeWindow(packet::kTcp, id, 0);
        p.resize(kMiB);
        node(p);
    }
    ASSERT_EQ(upstream.packets.size(), 1u);
    EXPECT_EQ(upstream.packets[0], ack(8));
}

TEST_F(TunnelCoreTest, AResetAbortsEveryChannelAndStartsOver) {
    FakePort udpPort;
    ASSERT_NE(core.openChannel(packet::kUdp, 53, &udpPort, now), 0);
    appData(10);
    core.reset();
    EXPECT_EQ(port.aborts, 1);
    EXPECT_EQ(udpPort.aborts, 1);
    EXPECT_FALSE(core.isOpen());
    EXPECT_EQ(core.backups().count(), 0);
    EXPECT_EQ(core.channels(packet::kTcp).liveCount(), 0);
    EXPECT_EQ(core.readReserved(), 0);
    ASSERT_TRUE(core.open("t2", now));
    EXPECT_EQ(core.nextSendSequence(), 0u);
    EXPECT_EQ(core.nextReceiveSequence(), 0u);
    // The old port's calls name nothing any more.
    core.applicationData(packet::kTcp, id, &port, bytesOf("x").data(), 1, now);
    EXPECT_EQ(core.nextSendSequence(), 0u);
}

TEST_F(TunnelCoreTest, KeptPacketsGoToANewUpstreamUnchangedWithinItsQueueLimit) {
    FakeUpstream holding;
    holding.holding = true;
    core.setUpstream(&holding, now);
    // Datagrams of 60000 bytes on a UDP channel: 300 of them are over 16 MiB.
    FakePort udpPort;
    const uint16_t udp = core.openChannel(packet::kUdp, 53, &udpPort, now);
    node(packet::makeOpenReply(packet::kUdp, udp, 1));
    const std::string datagram(60000, 'd');
    for (int i = 0; i < 300; ++i)
        core.applicationData(packet::kUdp, udp, &udpPort, bytesOf(datagram).data(), 60000, now);
    const int handed = static_cast<int>(holding.packets.size());
    EXPECT_LT(holding.queued, TunnelCore::kUpstreamQueueLimit + 60100);
    EXPECT_GE(holding.queued, TunnelCore::kUpstreamQueueLimit);
    EXPECT_LT(handed, 2 + 300 + 2);
    holding.queued = 0;
    core.upstreamDrained();
    const int kept = core.backups().count();
    // The TCP channel's open and grant went to the first upstream.
    ASSERT_EQ(static_cast<int>(holding.packets.size()), kept - 2);
    EXPECT_EQ(seqOf(holding.packets.back()), static_cast<uint32_t>(kept - 1));

    FakeUpstream next;
    core.receive(ack(3), now);
    core.sendBackups(&next, now);
    ASSERT_EQ(static_cast<int>(next.packets.size()), kept - 4);
    EXPECT_EQ(next.packets[0], holding.packets[2]);
    EXPECT_EQ(next.packets.back(), holding.packets.back());
}

TEST_F(TunnelCoreTest, AcknowledgementsThatStopAdvancingWhileDataWaitsMakeItStalled) {
    core.receive(ack(1), now);  // open and grant released
    advance(TunnelCore::kStallMs + 1);
    EXPECT_FALSE(core.isStalled(now)) << "nothing waits";
    appData(10);
    appData(10);
    EXPECT_EQ(core.msUntilNextTick(now) <= TunnelCore::kStallMs, true);
    advance(TunnelCore::kStallMs - 1);
    core.receive(ack(2), now);  // advances: the node has its time again
    advance(TunnelCore::kStallMs - 1);
    EXPECT_FALSE(core.isStalled(now));
    advance(1);
    EXPECT_TRUE(core.isStalled(now));
    core.tick(now);
    EXPECT_GT(core.msUntilNextTick(now), 0) << "a stall already seen is not due again";
    FakeUpstream next;
    core.sendBackups(&next, now);
    core.setUpstream(&next, now);
    EXPECT_FALSE(core.isStalled(now));
    advance(TunnelCore::kStallMs);
    EXPECT_TRUE(core.isStalled(now));
    core.receive(ack(3), now);
    EXPECT_FALSE(core.isStalled(now));
}

// After a re-attach the node's acknowledgements come behind what it sends again, which a slow path may
// take longer than kStallMs to bring: its packets arriving in order show it at work until one came.
TEST_F(TunnelCoreTest, ANewUpstreamBringingTheNodesPacketsInOrderIsNotStalledUntilTheyStop) {
    core.receive(ack(1), now);
    appData(10);
    FakeUpstream next;
    core.sendBackups(&next, now);
    core.setUpstream(&next, now);
    for (int i = 0; i < 3; ++i) {
        advance(TunnelCore::kStallMs - 1);
        nodeData("x", nodeSeq++);
        EXPECT_FALSE(core.isStalled(now)) << i;
    }
    advance(TunnelCore::kStallMs - 1);
    nodeData("x", nodeSeq - 1);  // a duplicate moves nothing
    advance(1);
    EXPECT_TRUE(core.isStalled(now)) << "the flow stopped";

    FakeUpstream third;
    core.sendBackups(&third, now);
    core.setUpstream(&third, now);
    core.receive(ack(1), now);  // releases nothing
    advance(TunnelCore::kStallMs - 1);
    nodeData("y", nodeSeq++);
    advance(1);
    EXPECT_TRUE(core.isStalled(now)) << "once an acknowledgement came, only releases count";
}

// Each row: what is pending, and when the next tick is due after it, in ms from now.
TEST_F(TunnelCoreTest, TheNextTickIsDueAtTheEarliestPendingRule) {
    core.receive(ack(1), now);
    core.tick(now);  // the first acknowledgement (a node's packet just after it would bring the next forward)
    const struct {
        const char* what;
        uint32_t after;  // ms the clock moves first
        bool sendData;
        int32_t due;
    } rows[] = {
        {"the next acknowledgement", 0, false, 500},
        {"later in the interval", 200, false, 300},
        {"data waiting does not come before the acknowledgement", 0, true, 300},
    };
    for (const auto& row : rows) {
        advance(row.after);
        if (row.sendData)
            appData(10);
        EXPECT_EQ(core.msUntilNextTick(now), row.due) << row.what;
    }
    // Without an upstream there is nothing to acknowledge to, but the node's silence still counts;
    // the statistics windows end every 10 s.
    core.setUpstream(nullptr, now);
    for (int i = 0; i < 200; ++i) {
        const int32_t due = core.msUntilNextTick(now);
        ASSERT_GE(due, 0);
        ASSERT_LE(due, TunnelCore::kAckIntervalMs);
        advance(static_cast<uint32_t>(due));
        core.tick(now);
        if (!core.isAlive())
            break;
    }
    EXPECT_FALSE(core.isAlive()) << "the ticks it asked for reached the death rule";
}

TEST(TunnelCoreSendTest, PacketsOfFiveBytesOrFewerAndPacketsBeyondTheKeptLimitAreRefused) {
    constexpr int kLimitMiB = 4;
    TunnelCore core(jx::core::String(), kFirst, int64_t{kLimitMiB} * kMiB);
    FakeUpstream upstream;
    RecordingReport report;
    core.setReport(&report);
    // Nothing sent yet: only FF FF FF FF is a number a node may acknowledge.
    ASSERT_TRUE(core.open("t", 0));
    EXPECT_TRUE(core.receive(ack(0xFFFFFFFFu), 0));
    EXPECT_FALSE(core.receive(ack(0), 0));
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_EQ(report.lines[0], "[Tunnel] Node acknowledged 0, never sent (last 4294967295), to leave it.");
    core.setUpstream(&upstream, 0);
    Binary tiny(std::string(5, '\x02'));
    EXPECT_FALSE(core.send(tiny));
    EXPECT_EQ(core.nextSendSequence(), 0u);
    Binary big(std::string(kMiB - 1, '\x02'));
    for (int i = 0; i < kLimitMiB; ++i)
        ASSERT_TRUE(core.send(big)) << i;
    EXPECT_FALSE(core.send(big));
    EXPECT_EQ(core.nextSendSequence(), static_cast<uint32_t>(kLimitMiB));
    core.receive(ack(0), 0);
    EXPECT_TRUE(core.send(big));
    EXPECT_EQ(jx::core::readLE32(upstream.packets.back().data() + 2), static_cast<uint32_t>(kLimitMiB));
}

// A channel that waits for room is woken by a tick only once room was freed since it found too little:
// a worker that ticks when told is not told to tick again and again while nothing changed.
TEST(TunnelCoreRoomTest, AWaitingChannelIsWokenOnlyWhenRoomWasFreed) {
    // Room for one channel's open and grant, then 60 bytes: its socket may read them all, but their data
    // message (70 bytes) never fits.
    TunnelCore core(jx::core::String(), kFirst, 22 + 60);
    FakeUpstream upstream;
    core.open("t", 0);
    core.setUpstream(&upstream, 0);
    core.tick(0);
    FakePort a;
    const uint16_t id = core.openChannel(packet::kTcp, 80, &a, 0);
    core.receive(fromNode(packet::makeOpenReply(packet::kTcp, id, 1), 0), 0);
    ASSERT_EQ(a.allowed, 60);
    const std::string bytes(60, 'x');
    core.applicationData(packet::kTcp, id, &a, bytesOf(bytes).data(), 60, 0);
    ASSERT_TRUE(core.channel(packet::kTcp, id)->isBlocked());
    EXPECT_EQ(core.msUntilNextTick(0), 0) << "the read room came back: worth one try";
    core.tick(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(core.msUntilNextTick(0), TunnelCore::kAckIntervalMs) << "nothing freed: nothing to do";
        core.tick(0);
    }
    core.receive(ack(1), 0);  // the open and grant released: the data goes, the rest is read room
    EXPECT_EQ(upstream.script(), "OWD");
    EXPECT_EQ(a.allowed, 60 + 12);
}

// Each row: whether the first channel's application used its first read step (which doubles the step)
// before a second channel needs room. A socket that read nothing since its allowance was given would hold
// the room for ever: all of it but a first step goes to the channel that needs it.
TEST(TunnelCoreRoomTest, ReadRoomHeldBySocketsThatReadNothingGoesToAChannelThatNeedsIt) {
    constexpr int kOpenAndGrant = 22;
    constexpr int kStep = TunnelCore::kFirstReadStep;
    const struct {
        const char* what;
        bool usedFirstStep;
        int64_t takenBack;
    } rows[] = {
        {"a doubled step given and not read from is taken back to a first step", true, kStep},
        {"a first step stays", false, 0},
    };
    for (const auto& row : rows) {
        // Room for both opens and grants, one data message and one doubled step; none for a third step.
        TunnelCore core(jx::core::String(), kFirst,
                        2 * kOpenAndGrant + kStep + packet::kDataHeaderSize + 2 * kStep);
        FakeUpstream upstream;
        core.open("t", 0);
        core.setUpstream(&upstream, 0);
        FakePort idle;
        FakePort busy;
        const uint16_t idleId = core.openChannel(packet::kTcp, 80, &idle, 0);
        core.receive(fromNode(packet::makeOpenReply(packet::kTcp, idleId, 1), 0), 0);
        core.receive(fromNode(packet::makeWindow(packet::kTcp, idleId, 2 * TunnelCore::kTcpInitialCredit), 1),
                     0);
        if (row.usedFirstStep) {
            const std::string bytes(static_cast<size_t>(kStep), 'x');
            idle.sent += kStep;
            core.applicationData(packet::kTcp, idleId, &idle, bytesOf(bytes).data(), kStep, 0);
            ASSERT_EQ(core.channel(packet::kTcp, idleId)->socketCredit(), 2 * kStep) << row.what;
        }
        core.openChannel(packet::kTcp, 80, &busy, 0);
        EXPECT_EQ(idle.withdrawn, row.takenBack) << row.what;
        EXPECT_EQ(busy.allowed, kStep) << row.what;
        EXPECT_EQ(core.channel(packet::kTcp, idleId)->socketCredit(), idle.allowed - idle.sent) << row.what;
        EXPECT_EQ(core.channel(packet::kTcp, idleId)->readStep(), kStep) << row.what;
    }
}

}  // namespace
}  // namespace tunnel::test
