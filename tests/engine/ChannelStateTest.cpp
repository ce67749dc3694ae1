#include "tunnel_client/engine/ChannelState.h"

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/engine/ChannelSetup.h"

namespace tunnel::test {
namespace {

constexpr int kFirst = 131072;

// One channel of a bound tunnel; backupLimit bounds the kept copies, so a small one makes the tunnel
// refuse.
class ChannelRig {
  public:
    explicit ChannelRig(packet::Kind kind, int64_t backupLimit = BackupQueue::kDefaultLimit,
                        const char* key = "")
        : kind(kind), core(jx::core::String(key), kFirst, backupLimit) {
        core.open("t", now);
        core.setUpstream(&upstream, now);
        core.setReport(&report);
        id = core.openChannel(kind, 80, &port, now);
    }

    void node(const Binary& p) { core.receive(packet::isAck(p) ? p : fromNode(p, nodeSeq++), now); }
    void reply(uint8_t result) { node(packet::makeOpenReply(kind, id, result)); }
    void grant(int32_t bytes) { node(packet::makeWindow(kind, id, bytes)); }
    void nodeData(int bytes) {
        const std::string s(static_cast<size_t>(bytes), 'n');
        node(packet::makeData(kind, id, bytesOf(s).data(), bytes));
    }
    void appData(int bytes) {
        const std::string s(static_cast<size_t>(bytes), 'a');
        core.applicationData(kind, id, &port, bytesOf(s).data(), bytes, now);
    }
    const ChannelState* state() const { return core.channel(kind, id); }
    // Every kept packet acknowledged.
    void ackAll() { node(ack(core.nextSendSequence() - 1)); }

    packet::Kind kind;
    uint32_t now = 100;
    TunnelCore core;
    FakeUpstream upstream;
    FakePort port;
    RecordingReport report;
    uint16_t id = 0;
    uint32_t nodeSeq = 0;
};

TEST(ChannelStateTest, AChannelOpensWithItsFirstGrantAndReadsOneStepOfItsLentCredit) {
    const struct {
        packet::Kind kind;
        int64_t allowed;  // given to the socket at once
        int64_t debt;
    } rows[] = {{packet::kTcp, TunnelCore::kFirstReadStep, TunnelCore::kTcpInitialCredit},
                {packet::kUdp, TunnelCore::kUdpInitialCredit, TunnelCore::kUdpInitialCredit}};
    for (const auto& row : rows) {
        ChannelRig rig(row.kind);
        ASSERT_NE(rig.id, 0);
        EXPECT_EQ(rig.upstream.script(), "OW");
        const auto windows = rig.upstream.views(row.kind, packet::kWindow);
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(*windows[0].grant(), kFirst);
        EXPECT_EQ(*rig.upstream.views(row.kind, packet::kOpen)[0].body, 80) << "the forward's port";
        EXPECT_EQ(rig.port.allowed, row.allowed);
        EXPECT_EQ(rig.state()->debt(), row.debt);
        EXPECT_EQ(rig.state()->phase(), ChannelState::Phase::Opening);
        rig.reply(1);
        EXPECT_TRUE(rig.state()->isConnected());
    }
}

TEST(ChannelStateTest, TheNodesGrantsPayTheDebtBeforeTheyGiveCredit) {
    const struct {
        int32_t grant;
        int64_t debt;
        int64_t credit;  // granted and not yet given to the socket (one read step is)
    } rows[] = {
        {3000, 5192, 4096},   // pays part of the 8192 lent
        {-1000, 6192, 4096},  // a negative grant adds to the debt
        {6192, 0, 4096},
        {10000, 0, 14096},
    };
    ChannelRig rig(packet::kTcp);
    rig.reply(1);
    for (const auto& row : rows) {
        rig.grant(row.grant);
        EXPECT_EQ(rig.state()->debt(), row.debt) << row.grant;
        EXPECT_EQ(rig.state()->credit(), row.credit) << row.grant;
    }
    EXPECT_EQ(rig.port.allowed, TunnelCore::kFirstReadStep) << "the socket holds one step at a time";
}

TEST(ChannelStateTest, TheReadStepDoublesWhenAReadUsesItAllUpToTheReadSize) {
    ChannelRig rig(packet::kTcp);
    rig.reply(1);
    rig.grant(1 << 20);
    const struct {
        int read;
        int64_t step;
    } rows[] = {{4096, 8192}, {8000, 8192}, {8192, 16384}, {16384, 32768}, {32768, 65536}, {65536, 65536}};
    for (const auto& row : rows) {
        rig.appData(row.read);
        EXPECT_EQ(rig.state()->readStep(), row.step) << row.read;
        EXPECT_EQ(rig.state()->socketCredit(), row.step) << "refilled to a whole step after " << row.read;
    }
    EXPECT_EQ(rig.core.readReserved(), TunnelCore::kReadSize);
    // Data messages carry at most the piece size however large the read.
    for (const auto& d : rig.upstream.views(packet::kTcp, packet::kData))
        EXPECT_LE(d.payloadLength(), TunnelCore::kMaxPiece);
}

TEST(ChannelStateTest, MessagesWaitInOrderWhileTheTunnelRefusesAndGoWhenRoomIsFreed) {
    // Room for the open, the first grant and one data message of 40 bytes: 10 + 12 + 50.
    ChannelRig rig(packet::kTcp, 72);
    rig.reply(1);
    rig.appData(40);
    rig.appData(30);  // waits
    EXPECT_TRUE(rig.state()->isBlocked());
    const size_t sent = rig.upstream.packets.size();
    rig.nodeData(kFirst / 4 + 100);  // the application takes it: a grant is due and waits behind the data
    rig.core.applicationWrote(packet::kTcp, rig.id, &rig.port, kFirst / 4 + 100, rig.now);
    rig.core.applicationEnded(rig.id, &rig.port, rig.now);  // the close waits last
    EXPECT_EQ(rig.upstream.packets.size(), sent);
    EXPECT_EQ(rig.upstream.script(), "OWD");
    rig.ackAll();
    EXPECT_EQ(rig.upstream.script(), "OWDDWC");
    EXPECT_FALSE(rig.state()->isBlocked());
}

TEST(ChannelStateTest, ARefusedOpenAbortsTheApplicationAndClosesTheChannel) {
    ChannelRig rig(packet::kTcp);
    rig.reply(0);
    EXPECT_EQ(rig.port.aborts, 1);
    EXPECT_EQ(rig.state(), nullptr);
    EXPECT_EQ(rig.upstream.script(), "OWC");
    EXPECT_EQ(rig.core.readReserved(), 0);
}

TEST(ChannelStateTest, DataBeyondTheWindowEndsATcpChannelAndIsDroppedOnAUdpOne) {
    ChannelRig tcp(packet::kTcp);
    tcp.reply(1);
    tcp.nodeData(60000);
    tcp.nodeData(60000);
    tcp.nodeData(20000);  // 8928 beyond the 131072 granted
    EXPECT_EQ(tcp.port.aborts, 1);
    EXPECT_EQ(tcp.port.written.length(), 120000);
    EXPECT_EQ(tcp.state(), nullptr);
    EXPECT_EQ(tcp.upstream.script(), "OWC");
    ASSERT_EQ(tcp.report.lines.size(), 1u);
    EXPECT_EQ(tcp.report.lines[0], "[Forward] TCP channel " + std::to_string(tcp.id) +
                                       ": node sent 8928 bytes beyond its window, closed.");

    ChannelRig udp(packet::kUdp);
    udp.reply(1);
    udp.nodeData(65000);
    udp.nodeData(65000);
    udp.nodeData(2000);  // 928 beyond
    udp.nodeData(1000);  // all beyond: counted, not logged
    EXPECT_EQ(udp.port.aborts, 0);
    EXPECT_EQ(udp.port.writes, 2);
    EXPECT_EQ(udp.core.droppedDatagrams(), 2);
    EXPECT_EQ(udp.state()->droppedDatagrams(), 2);
    ASSERT_EQ(udp.report.lines.size(), 1u);
    EXPECT_EQ(udp.report.lines[0],
              "[Forward] UDP channel " + std::to_string(udp.id) +
                  ": node sent 928 bytes beyond its window, datagram dropped (later ones "
                  "only counted).");
    // The dropped bytes count as taken, so the node is granted them again.
    EXPECT_EQ(udp.state()->receiveWindow().consumedTotal(), 3000);
}

TEST(ChannelStateTest, ADatagramTheTunnelRefusesIsDroppedAndItsBytesAreAllowedAgain) {
    ChannelRig rig(packet::kUdp, 10 + 12 + 10 + 100);
    rig.reply(1);
    const int64_t allowed = rig.port.allowed;
    rig.appData(100);
    rig.appData(100);  // no room: dropped, never queued
    EXPECT_EQ(rig.upstream.script(), "OWD");
    EXPECT_EQ(rig.port.allowed, allowed + 100);
    EXPECT_FALSE(rig.state()->isBlocked());
    const std::string big(packet::kMaxPayload + 1, 'b');
    ChannelRig roomy(packet::kUdp);
    roomy.core.applicationData(packet::kUdp, roomy.id, &roomy.port, bytesOf(big).data(),
                               static_cast<int>(big.size()), roomy.now);
    EXPECT_EQ(roomy.upstream.script(), "OW") << "over 65535 bytes is no datagram";
}

TEST(ChannelStateTest, WhenOneSideEndsTheOtherStillGetsWhatWasOnItsWay) {
    // The application ended: the close goes at once, the node's data is still written, no more grants.
    ChannelRig app(packet::kTcp);
    app.reply(1);
    app.core.applicationEnded(app.id, &app.port, app.now);
    EXPECT_EQ(app.upstream.script(), "OWC");
    EXPECT_EQ(app.state()->phase(), ChannelState::Phase::AppEnded);
    app.nodeData(20000);
    app.core.applicationWrote(packet::kTcp, app.id, &app.port, 20000, app.now);
    EXPECT_EQ(app.port.written.length(), 20000);
    EXPECT_EQ(app.upstream.script(), "OWC");
    app.core.channelClosed(packet::kTcp, app.id, &app.port, app.now);
    EXPECT_EQ(app.upstream.script(), "OWC") << "one close only";
    EXPECT_EQ(app.core.channels(packet::kTcp).liveCount(), 0);

    // The node closed: the application's side finishes after what is queued; its end closes the channel.
    ChannelRig node(packet::kTcp);
    node.reply(1);
    node.node(packet::makeClose(packet::kTcp, node.id));
    EXPECT_EQ(node.port.ends, 1);
    EXPECT_EQ(node.state()->phase(), ChannelState::Phase::NodeEnded);
    EXPECT_EQ(node.core.readReserved(), 0) << "nothing more is read";
    node.core.channelClosed(packet::kTcp, node.id, &node.port, node.now);
    EXPECT_EQ(node.upstream.script(), "OWC");
}

TEST(ChannelStateTest, PayloadsAreEncipheredWithTheirPacketsNumberAndBadOnesAbort) {
    ChannelRig rig(packet::kTcp, BackupQueue::kDefaultLimit, "key");
    rig.reply(1);
    rig.appData(50);
    const auto data = rig.upstream.views(packet::kTcp, packet::kData);
    ASSERT_EQ(data.size(), 1u);
    std::unique_ptr<DataEncryptor> cipher = makeChannelEncryptor("key", "t");
    Binary plain;
    ASSERT_TRUE(cipher->decrypt(plain, Binary(data[0].payload(), data[0].payloadLength()), data[0].sequence));
    EXPECT_EQ(plain.toStdString(), std::string(50, 'a'));

    Binary enciphered;
    ASSERT_TRUE(cipher->encrypt(enciphered, bytesOf("reply"), rig.nodeSeq));
    rig.node(packet::makeData(packet::kTcp, rig.id, enciphered.data(), enciphered.length()));
    EXPECT_EQ(rig.port.written.toStdString(), "reply");
    const std::string junk(13, 'j');
    rig.node(packet::makeData(packet::kTcp, rig.id, bytesOf(junk).data(), 13));
    EXPECT_EQ(rig.port.aborts, 1);
}

// Bytes written that the application has not read yet (the port's unread()) are not counted as read:
// an application that reads nothing does not grow its window by filling the system's buffers.
TEST(ChannelStateTest, AWindowGrowsOnlyByWhatTheApplicationRead) {
    const struct {
        int64_t unread;
        int64_t window;
    } rows[] = {{0, 2 * kFirst}, {kFirst, kFirst}};
    for (const auto& row : rows) {
        ChannelRig rig(packet::kTcp);
        rig.port.backlog = row.unread;
        rig.reply(1);
        rig.now += 10;  // the first byte beyond what was granted before comes a round trip after the grant
        for (int i = 0; i < kFirst / 16384; ++i)
            rig.nodeData(16384);
        rig.core.applicationWrote(packet::kTcp, rig.id, &rig.port, kFirst, rig.now);
        EXPECT_EQ(rig.state()->receiveWindow().window(), row.window) << row.unread << " unread";
    }
}

}  // namespace
}  // namespace tunnel::test
