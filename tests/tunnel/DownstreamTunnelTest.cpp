#include "tunnel_client/forward/DownstreamTunnel.h"

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"

namespace tunnel::test {
namespace {

using jx::core::Timer;

class RecordingTunnel : public DownstreamTunnel {
  public:
    std::vector<uint32_t> delivered;
    int released = 0;

  protected:
    void onPacket(const packet::View& p) override { delivered.push_back(p.sequence); }
    void onBackupsReleased() override { ++released; }
};

// A node's window message: 02 05 seq(4) 07 00 grant(4), padded to size.
Binary nodePacket(uint32_t seq, int size = 12) {
    Binary p;
    p.append(uint8_t{2});
    p.append(uint8_t{5});
    jx::core::appendLE32(p, seq);
    p.append(uint8_t{7});
    p.append(uint8_t{0});
    // The grant bytes are whatever resize() adds, since no case here looks at them. A size below 8
    // would cut into the header just written.
    p.resize(size);
    return p;
}

// Builds the six-byte acknowledgement 01 01 seq(4). The number is the last sequence received, not
// the next one expected: after packets 0, 1 and 2 the tunnel sends ack(2).
Binary ack(uint32_t seq) {
    Binary p;
    p.append(uint8_t{1});
    p.append(uint8_t{1});
    jx::core::appendLE32(p, seq);
    return p;
}

uint32_t seqOf(const Binary& p) {
    return jx::core::readLE32(p.data() + 2);
}

class DownstreamTunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tunnel.open());
        tunnel.setUpstream(&upstream);
    }
    // The test clock is static, so a shift left in place would leak into the next case.
    void TearDown() override { Timer::resetTestClock(); }

    bool send(int size = 12) {
        Binary p(std::string(static_cast<size_t>(size), '\0'));
        // Bytes 2 to 5 stay zero, so a nonzero sequence seen upstream can only have been written
        // by the tunnel.
        p.data()[0] = 2;
        return tunnel.send(p);
    }

    RecordingTunnel tunnel;
    RecordingUpstream upstream;
};

TEST_F(DownstreamTunnelTest, FirstTickAcknowledgesNothingReceived) {
    EXPECT_FALSE(tunnel.open());
    tunnel.tick();
    ASSERT_EQ(upstream.packets.size(), 1u);
    EXPECT_EQ(upstream.packets[0], Binary(std::string("\x01\x01\xFF\xFF\xFF\xFF", 6)));
    tunnel.tick();
    EXPECT_EQ(upstream.packets.size(), 1u);  // next one after 500 ms
    Timer::advanceTestClock(500);
    tunnel.tick();
    EXPECT_EQ(upstream.packets.size(), 2u);
}

TEST_F(DownstreamTunnelTest, SendNumbersAndAcknowledgementsRelease) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(send());
    ASSERT_EQ(upstream.packets.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(seqOf(upstream.packets[i]), i);

    struct Row {
        uint32_t ack;
        int kept;
    };
    // FF FF FF FF is what a node says before anything arrived: it must not release packets in flight.
    const Row rows[] = {{1, 1}, {0xFFFFFFFFu, 1}, {1, 1}, {2, 0}};
    // With 0, 1 and 2 in flight, acknowledging 1 releases two packets and keeps one. The "nothing
    // yet" value and the repeated 1 release none, and 2 empties the list. The hook runs just for
    // the two rows that freed something.
    for (const Row& row : rows) {
        tunnel.receive(ack(row.ack));
        EXPECT_EQ(tunnel.backups().count(), row.kept) << row.ack;
    }
    EXPECT_EQ(tunnel.released, 2);
}

TEST_F(DownstreamTunnelTest, ReceiveDeliversInOrderOnly) {
    // The second 1 is dropped as already received. The 3 is dropped because 2 is due, and it is
    // not held back for later: once 2 arrives, the next expected number is still 3.
    for (uint32_t seq : {0u, 1u, 1u, 3u, 2u})
        tunnel.receive(nodePacket(seq));
    EXPECT_EQ(tunnel.delivered, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(tunnel.nextReceiveSequence(), 3u);
    tunnel.tick();
    ASSERT_FALSE(upstream.packets.empty());
    EXPECT_EQ(upstream.packets.back(), ack(2));
}

TEST_F(DownstreamTunnelTest, ShortPacketsAreNeitherSentNorCounted) {
    EXPECT_FALSE(send(5));
    EXPECT_EQ(tunnel.nextSendSequence(), 0u);
    EXPECT_TRUE(upstream.packets.empty());
    EXPECT_EQ(tunnel.backups().count(), 0);
}

TEST_F(DownstreamTunnelTest, ResetStartsOver) {
    ASSERT_TRUE(send());
    tunnel.receive(nodePacket(0));
    // Clears both counters and the backups but leaves the upstream attached, as the send after
    // reopening reaches it without another setUpstream().
    tunnel.reset();
    EXPECT_FALSE(tunnel.isOpen());
    EXPECT_FALSE(send());
    EXPECT_EQ(tunnel.backups().count(), 0);
    ASSERT_TRUE(tunnel.open());
    EXPECT_EQ(tunnel.nextSendSequence(), 0u);
    EXPECT_EQ(tunnel.nextReceiveSequence(), 0u);
    ASSERT_TRUE(send());
    EXPECT_EQ(seqOf(upstream.packets.back()), 0u);
}

TEST_F(DownstreamTunnelTest, ThirtySecondsOfSilenceMakeItDead) {
    Timer::advanceTestClock(20000);
    tunnel.receive(ack(0xFFFFFFFFu));  // any packet restarts the 30 s
    Timer::advanceTestClock(20000);
    tunnel.tick();
    EXPECT_TRUE(tunnel.isAlive());
    // 20000 + 10001 ms is just past 30 s since the last packet. A dead tunnel still counts as
    // open, yet it refuses sends and ignores what it receives.
    Timer::advanceTestClock(10001);
    tunnel.tick();
    EXPECT_FALSE(tunnel.isAlive());
    EXPECT_TRUE(tunnel.isOpen());
    EXPECT_FALSE(send());
    tunnel.receive(nodePacket(0));
    EXPECT_TRUE(tunnel.delivered.empty());
}

TEST_F(DownstreamTunnelTest, SixtyFourMebibytesUnacknowledgedRefuseSends) {
    constexpr int kMiB = 1048576;
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(send(kMiB)) << i;
    // The 64 packets fill the limit exactly, so even 12 bytes are refused. A refused send uses up
    // no number, which is why the next accepted packet is 64.
    EXPECT_FALSE(send(kMiB));
    EXPECT_FALSE(send(12));
    EXPECT_EQ(tunnel.nextSendSequence(), 64u);
    tunnel.receive(ack(0));
    EXPECT_EQ(tunnel.released, 1);
    EXPECT_TRUE(send(kMiB));
    EXPECT_EQ(seqOf(upstream.packets.back()), 64u);
}

TEST_F(DownstreamTunnelTest, EightMebibytesReceivedAreAcknowledgedAtOnce) {
    tunnel.tick();  // the first, immediate acknowledgement
    upstream.packets.clear();
    // The eighth packet brings the total to 8 MiB, and the acknowledgement leaves from within
    // receive(), with no tick() and no clock shift.
    for (uint32_t seq = 0; seq < 8; ++seq)
        tunnel.receive(nodePacket(seq, 1048576));
    ASSERT_EQ(upstream.packets.size(), 1u);
    EXPECT_EQ(upstream.packets[0], ack(7));
}

TEST_F(DownstreamTunnelTest, BackupsGoToNewUpstreamUnchanged) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(send());
    tunnel.receive(ack(0));
    RecordingUpstream next;
    tunnel.sendBackups(&next);
    ASSERT_EQ(next.packets.size(), 2u);
    // Whole packets are compared, so the new upstream must get numbers 1 and 2 in their first
    // order, not renumbered.
    EXPECT_EQ(next.packets[0], upstream.packets[1]);
    EXPECT_EQ(next.packets[1], upstream.packets[2]);
}

// A connection whose node stopped reading: it holds everything it is handed until told it drained.
class HoldingUpstream : public IUpstream {
  public:
    void send(const Binary& packet) override {
        packets.push_back(packet);
        queued += packet.length();
    }
    int64_t queuedBytes() const override { return queued; }
    std::vector<Binary> packets;
    int64_t queued = 0;
};

TEST_F(DownstreamTunnelTest, AStalledUpstreamIsHandedNoMoreThanItsQueueLimit) {
    constexpr int kMiB = 1048576;
    HoldingUpstream holding;
    tunnel.setUpstream(&holding);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(send(kMiB)) << i;
    // The packet that reaches the limit is the last one handed over; the rest stays kept.
    EXPECT_EQ(holding.packets.size(), 16u);
    EXPECT_EQ(tunnel.backups().count(), 20);
    holding.queued = 0;
    tunnel.upstreamDrained();
    ASSERT_EQ(holding.packets.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(seqOf(holding.packets[i]), i);

    // A new upstream gets the kept packets again within the same limit.
    tunnel.receive(ack(1));
    HoldingUpstream next;
    tunnel.sendBackups(&next);
    tunnel.setUpstream(&next);
    ASSERT_EQ(next.packets.size(), 16u);
    EXPECT_EQ(seqOf(next.packets.front()), 2u);
    next.queued = 0;
    tunnel.tick();  // no drain reported: the tick hands out the rest (after its acknowledgement)
    ASSERT_EQ(next.packets.size(), 19u);
    EXPECT_EQ(next.packets[16], ack(0xFFFFFFFFu));
    EXPECT_EQ(seqOf(next.packets.back()), 19u);
}

TEST_F(DownstreamTunnelTest, AnAcknowledgementOfANumberNeverSentIsRefusedAndReleasesNothing) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(send());
    struct Row {
        uint32_t ack;
        bool accepted;
    };
    const Row rows[] = {{3, false}, {0x7FFFFFFFu, false}, {0xFFFFFFFFu, true}, {0, true}, {2, true}};
    const int kept[] = {3, 3, 3, 2, 0};
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        EXPECT_EQ(tunnel.receive(ack(rows[i].ack)), rows[i].accepted) << rows[i].ack;
        EXPECT_EQ(tunnel.backups().count(), kept[i]) << rows[i].ack;
    }
    // Nothing sent yet: only FF FF FF FF is a number a node may acknowledge.
    RecordingTunnel fresh;
    ASSERT_TRUE(fresh.open());
    EXPECT_TRUE(fresh.receive(ack(0xFFFFFFFFu)));
    EXPECT_FALSE(fresh.receive(ack(0)));
}

TEST_F(DownstreamTunnelTest, AcknowledgementsThatStopAdvancingWhileDataWaitsMakeItStalled) {
    EXPECT_FALSE(tunnel.isStalled());
    Timer::advanceTestClock(DownstreamTunnel::kStallMs + 1);
    EXPECT_FALSE(tunnel.isStalled()) << "nothing waits";
    ASSERT_TRUE(send());
    ASSERT_TRUE(send());
    Timer::advanceTestClock(DownstreamTunnel::kStallMs - 1);
    tunnel.receive(ack(0));  // advances: the node has its time again
    tunnel.receive(ack(0xFFFFFFFFu));
    Timer::advanceTestClock(DownstreamTunnel::kStallMs - 1);
    EXPECT_FALSE(tunnel.isStalled());
    // The same number every 500 ms keeps the tunnel alive but is no progress.
    for (int i = 0; i < 4; ++i) {
        tunnel.receive(ack(0));
        Timer::advanceTestClock(500);
    }
    tunnel.tick();
    EXPECT_TRUE(tunnel.isAlive());
    EXPECT_TRUE(tunnel.isStalled());
    // A new upstream has its own time; a release ends the stall.
    RecordingUpstream next;
    tunnel.sendBackups(&next);
    tunnel.setUpstream(&next);
    EXPECT_FALSE(tunnel.isStalled());
    Timer::advanceTestClock(DownstreamTunnel::kStallMs);
    EXPECT_TRUE(tunnel.isStalled());
    tunnel.receive(ack(1));
    EXPECT_FALSE(tunnel.isStalled());
}

}  // namespace
}  // namespace tunnel::test
