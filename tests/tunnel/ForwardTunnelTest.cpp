#include "tunnel_client/forward/ForwardTunnel.h"

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"

namespace tunnel::test {
namespace {

class RecordingUdpForwards : public IUdpForwardManager {
  public:
    UdpForward* add(int) override { return nullptr; }
    void deliver(const packet::View& packet) override { sequences.push_back(packet.sequence); }
    void closeAll() override { ++closed; }
    void resumeBlocked() override { ++resumed; }
    std::vector<uint32_t> sequences;
    int closed = 0;
    int resumed = 0;
};

// The length must be at least 6, because the sequence fills bytes 2 to 5. Byte 1 is 4 here; an
// acknowledgement has to overwrite it with 1.
Binary message(int kind, uint32_t seq, int length = 12) {
    Binary p(std::string(static_cast<size_t>(length), '\0'));
    p.data()[0] = static_cast<uint8_t>(kind);
    p.data()[1] = 4;
    jx::core::writeLE32(p.data() + 2, seq);
    return p;
}

TEST(ForwardTunnel, RoutesPacketsByChannelKind) {
    jx::net::SocketEventSelector selector(1000);
    ForwardTunnel tunnel(&selector, jx::net::IpAddress(0x7F000001u), "");
    auto udp = std::make_unique<RecordingUdpForwards>();
    RecordingUdpForwards* forwards = udp.get();
    tunnel.setUdpForwardManager(std::move(udp));
    ASSERT_TRUE(tunnel.open("t-1"));
    EXPECT_FALSE(tunnel.open("t-2"));
    EXPECT_EQ(tunnel.tunnelId().utf8(), "t-1");

    tunnel.receive(message(3, 0));
    tunnel.receive(message(2, 1));  // to the TCP forwards, of which there are none
    tunnel.receive(message(4, 2));  // unknown kind: consumed, ignored
    // This packet is accepted only because the two before it used up numbers 1 and 2, although
    // neither reached the UDP side.
    tunnel.receive(message(3, 3));
    EXPECT_EQ(forwards->sequences, (std::vector<uint32_t>{0, 3}));

    tunnel.reset();
    EXPECT_EQ(forwards->closed, 1);
    EXPECT_FALSE(tunnel.isOpen());
    EXPECT_TRUE(tunnel.tunnelId().isEmpty());
}

TEST(ForwardTunnel, StartsWithUdpForwarding) {
    jx::net::SocketEventSelector selector(1000);
    ForwardTunnel tunnel(&selector, jx::net::IpAddress(0x7F000001u), "");
    ASSERT_NE(tunnel.udpForwardManager(), nullptr);
    EXPECT_NE(tunnel.udpForwardManager()->add(0), nullptr);
}

// Acknowledgements that free room let blocked UDP channels go on, as they do TCP ones.
TEST(ForwardTunnel, FreedRoomResumesTheUdpSide) {
    jx::net::SocketEventSelector selector(1000);
    ForwardTunnel tunnel(&selector, jx::net::IpAddress(0x7F000001u), "");
    auto udp = std::make_unique<RecordingUdpForwards>();
    RecordingUdpForwards* forwards = udp.get();
    tunnel.setUdpForwardManager(std::move(udp));
    ASSERT_TRUE(tunnel.open("t-1"));
    Binary sent = message(3, 0);
    // The same bytes go out twice as numbers 0 and 1, which gives each acknowledgement below one
    // packet to release.
    ASSERT_TRUE(tunnel.send(sent));
    ASSERT_TRUE(tunnel.send(sent));

    Binary ack = message(1, 0, 6);
    ack.data()[1] = 1;
    tunnel.receive(ack);
    EXPECT_EQ(forwards->resumed, 0) << "nobody was blocked";
    // Freed room alone resumes nobody; a sender must have been noted as blocked first. The second
    // acknowledgement names 1, since repeating 0 would free nothing.
    tunnel.noteBlocked();
    jx::core::writeLE32(ack.data() + 2, 1);
    tunnel.receive(ack);
    EXPECT_EQ(forwards->resumed, 1);
}

// A blocked channel waits for room without the loop trying again and again: only room given back since
// it found none (a read credit that was not used) makes the tunnel due at once.
TEST(ForwardTunnel, ABlockedTunnelIsDueOnlyWhenRoomCameBack) {
    jx::net::SocketEventSelector selector(1000);
    ForwardTunnel tunnel(&selector, jx::net::IpAddress(0x7F000001u), "");
    auto udp = std::make_unique<RecordingUdpForwards>();
    RecordingUdpForwards* forwards = udp.get();
    tunnel.setUdpForwardManager(std::move(udp));
    ASSERT_TRUE(tunnel.open("t-1"));
    tunnel.tick();  // the first acknowledgement
    ASSERT_GT(tunnel.nextDeadline(), 0);

    const int64_t reserved = tunnel.reserveRead(1000);
    tunnel.noteBlocked();
    EXPECT_GT(tunnel.nextDeadline(), 0) << "no room came back: a try would find none again";
    tunnel.releaseRead(reserved);
    EXPECT_EQ(tunnel.nextDeadline(), 0);
    tunnel.tick();
    EXPECT_EQ(forwards->resumed, 1);
    EXPECT_GT(tunnel.nextDeadline(), 0);
}

}  // namespace
}  // namespace tunnel::test
