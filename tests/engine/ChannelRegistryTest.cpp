#include "tunnel_client/engine/ChannelRegistry.h"

#include <gtest/gtest.h>

#include <set>

#include "CoreTestSupport.h"

namespace tunnel::test {
namespace {

// Room for a few messages only, so closes wait.
TEST(ChannelRegistryTest, AClosedChannelWhoseCloseWaitsKeepsItsIdUntilItIsSent) {
    TunnelCore core(jx::core::String(), 131072, 10 + 12);
    FakeUpstream upstream;
    core.open("t", 0);
    core.setUpstream(&upstream, 0);
    FakePort first;
    const uint16_t id = core.openChannel(packet::kTcp, 80, &first, 0);
    core.channelClosed(packet::kTcp, id, &first, 0);  // its close finds no room
    EXPECT_EQ(core.channels(packet::kTcp).liveCount(), 0);
    EXPECT_EQ(core.channels(packet::kTcp).waitingCount(), 1);
    // Every id a new channel draws meanwhile differs, while the tunnel refuses nothing for id picking.
    std::vector<std::unique_ptr<FakePort>> ports;
    for (int i = 0; i < 200; ++i) {
        ports.push_back(std::make_unique<FakePort>());
        EXPECT_NE(core.openChannel(packet::kTcp, 80, ports.back().get(), 0), id);
    }
    core.receive(ack(1), 0);  // room: the waiting close goes first
    EXPECT_EQ(core.channels(packet::kTcp).waitingCount(), 0);
    const auto closes = upstream.views(packet::kTcp, packet::kClose);
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0].channel, id);
}

TEST(ChannelRegistryTest, EveryPacketReachesExactlyTheOneChannelItNames) {
    TunnelCore core;
    FakeUpstream upstream;
    core.open("t", 0);
    core.setUpstream(&upstream, 0);
    FakePort tcpPorts[3];
    FakePort udpPort;
    std::set<uint16_t> ids;
    uint16_t tcp[3];
    for (int i = 0; i < 3; ++i) {
        tcp[i] = core.openChannel(packet::kTcp, 80, &tcpPorts[i], 0);
        ids.insert(tcp[i]);
    }
    EXPECT_EQ(ids.size(), 3u);
    const uint16_t udp = core.openChannel(packet::kUdp, 53, &udpPort, 0);
    uint32_t seq = 0;
    const auto node = [&](Binary p) { core.receive(fromNode(std::move(p), seq++), 0); };
    for (uint16_t id : tcp)
        node(packet::makeOpenReply(packet::kTcp, id, 1));
    node(packet::makeOpenReply(packet::kUdp, udp, 1));
    node(packet::makeData(packet::kTcp, tcp[1], bytesOf("one").data(), 3));
    node(packet::makeData(packet::kUdp, udp, bytesOf("dgram").data(), 5));
    node(packet::makeData(packet::kTcp, 0, bytesOf("none").data(), 4));  // names no channel
    EXPECT_EQ(tcpPorts[0].written.length(), 0);
    EXPECT_EQ(tcpPorts[1].written.toStdString(), "one");
    EXPECT_EQ(tcpPorts[2].written.length(), 0);
    EXPECT_EQ(udpPort.written.toStdString(), "dgram");
    // A UDP channel's id names nothing among the TCP ones unless drawn there.
    if (ids.count(udp) == 0) {
        node(packet::makeClose(packet::kTcp, udp));
        for (const FakePort& port : tcpPorts)
            EXPECT_EQ(port.ends, 0);
    }
}

// What all channels read together never exceeds the room the kept copies have left, whatever the node
// grants: a node that grants without bound and stops acknowledging costs no more than the tunnel keeps.
TEST(ChannelRegistryTest, AllChannelsTogetherReadNoMoreThanTheKeptCopiesHaveRoomFor) {
    constexpr int64_t kLimit = 200000;
    TunnelCore core(jx::core::String(), 131072, kLimit);
    FakeUpstream upstream;
    core.open("t", 0);
    core.setUpstream(&upstream, 0);
    FakePort ports[8];
    uint16_t ids[8];
    uint32_t seq = 0;
    for (int i = 0; i < 8; ++i) {
        ids[i] = core.openChannel(packet::kTcp, 80, &ports[i], 0);
        core.receive(fromNode(packet::makeOpenReply(packet::kTcp, ids[i], 1), seq++), 0);
        core.receive(fromNode(packet::makeWindow(packet::kTcp, ids[i], 1 << 30), seq++), 0);
    }
    const std::string chunk(65536, 'x');
    int64_t read = 0;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 8; ++i) {
            const int64_t may = ports[i].allowed;
            const int n = static_cast<int>(std::min<int64_t>(may, 65536));
            if (n > 0) {
                ports[i].allowed -= n;
                core.applicationData(packet::kTcp, ids[i], &ports[i], bytesOf(chunk).data(), n, 0);
                read += n;
            }
            ASSERT_LE(read + core.readReserved(), kLimit);
        }
    }
    EXPECT_GT(read, kLimit * 9 / 10) << "the room was used";
    EXPECT_LE(core.backups().bytes(), kLimit);
}

}  // namespace
}  // namespace tunnel::test
