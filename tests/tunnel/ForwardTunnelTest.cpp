#include "tunnel_client/forward/ForwardTunnel.h"

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"
#include "tunnel_client/forward/UdpForwardManager.h"

namespace tunnel::test {
namespace {

class RecordingUdpForwards : public IUdpForwardManager {
  public:
    UdpForward* add(int) override { return nullptr; }
    void closeAll() override { ++closed; }
    int closed = 0;
};

TEST(ForwardTunnel, ResetEndsTheUdpSideAndForgetsTheTunnel) {
    jx::net::SocketEventSelector selector(1000);
    ForwardTunnel tunnel(&selector, jx::net::IpAddress(0x7F000001u), "");
    auto udp = std::make_unique<RecordingUdpForwards>();
    RecordingUdpForwards* forwards = udp.get();
    tunnel.setUdpForwardManager(std::move(udp));
    ASSERT_TRUE(tunnel.open("t-1"));
    EXPECT_FALSE(tunnel.open("t-2"));
    EXPECT_EQ(tunnel.tunnelId().utf8(), "t-1");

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

}  // namespace
}  // namespace tunnel::test
