#include "jx/net/UdpSocketChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "jx/core/Timer.h"

namespace {

using jx::core::Binary;
using jx::core::Timer;
using jx::net::Socket;
using jx::net::SocketAddress;
using jx::net::SocketEventSelector;
using jx::net::UdpSocketChannel;
using jx::net::test::kLoopback;
using jx::net::test::runUntil;

// Port 0 lets the system choose a free port, so sockets of parallel runs do not collide. The
// chosen address is read back through localAddress().
Socket boundUdp() {
    Socket s(Socket::TYPE_UDP);
    s.bind(SocketAddress(kLoopback, 0));
    return s;
}

// Fills n bytes with the low byte of n, so most sizes differ in content too: 1000 gives bytes of
// 232, 60000 bytes of 96.
Binary sized(int n) {
    Binary b;
    b.resize(n, static_cast<uint8_t>(n));
    return b;
}

class UdpChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This object ends with SetUp while the channel lives on, so the channel must not need it
        // after construction.
        Socket mine = boundUdp();
        channel = std::make_unique<UdpSocketChannel>(&mine, &selector);
        channel->onReceived = [this](Binary& data, const SocketAddress& from) {
            received.push_back(data);
            senders.push_back(from);
        };
        channel->onSent = [this](int n, const SocketAddress&) { sent.push_back(n); };
        channel->onClosed = [this] { events += "closed;"; };
        channel->onTimeout = [this] { events += "timeout;"; };
    }
    void peerSend(const Binary& datagram) {
        ASSERT_EQ(peer.sendTo(datagram, 0, datagram.length(), channel->localAddress()), datagram.length());
    }

    // Declared before channel, hence destroyed after it: the channel is built with this selector's
    // address.
    SocketEventSelector selector{1000};
    Socket peer = boundUdp();
    std::unique_ptr<UdpSocketChannel> channel;
    std::vector<Binary> received;
    std::vector<SocketAddress> senders;
    std::vector<int> sent;
    std::string events;
};

TEST_F(UdpChannelTest, KeepsDatagramBoundariesBothWays) {
    const std::vector<int> sizes = {1, 1000, 0, 60000, 7};
    // The credit of 1048576 exceeds the 61008 bytes sent in total, so one recv call covers all
    // five datagrams.
    ASSERT_TRUE(channel->recv(1 << 20));
    for (int n : sizes)
        peerSend(sized(n));
    ASSERT_TRUE(runUntil(selector, [&] { return received.size() == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(received[i], sized(sizes[i]));
        EXPECT_EQ(senders[i], peer.localAddress());
    }
    EXPECT_TRUE(channel->isValid()) << "an empty datagram does not end the channel";

    for (int n : sizes)
        ASSERT_TRUE(channel->sendTo(sized(n), peer.localAddress()));
    ASSERT_TRUE(runUntil(selector, [&] { return sent.size() == sizes.size(); }));
    EXPECT_EQ(sent, sizes);
    // The sends are already reported, so a missing datagram should fail the test here instead of
    // blocking it.
    peer.setBlocking(false);
    Binary buffer;
    buffer.resize(65536);
    for (int n : sizes) {
        SocketAddress from;
        ASSERT_EQ(peer.recvFrom(buffer, 0, buffer.length(), &from), n);
        EXPECT_EQ(from, channel->localAddress());
    }
}

TEST_F(UdpChannelTest, ReadsWhileCreditIsLeft) {
    for (int i = 0; i < 3; ++i)
        peerSend(sized(60));
    ASSERT_TRUE(channel->recv(100));
    // 100 allows a datagram, 40 one more; -20 stops reading.
    ASSERT_TRUE(runUntil(selector, [&] { return received.size() == 2; }));
    // These extra turns give the third datagram a chance to be read by mistake; without them the
    // count of 2 would prove little.
    for (int i = 0; i < 5; ++i)
        selector.runOnce(5);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(channel->recvCredit(), -20);
    ASSERT_TRUE(channel->recv(100));
    ASSERT_TRUE(runUntil(selector, [&] { return received.size() == 3; }));
}

// Nothing is sent until the selector runs: the queue refuses what would take it past either bound,
// and takes datagrams again as they leave.
TEST_F(UdpChannelTest, QueueIsBoundedInDatagramsAndBytes) {
    const SocketAddress to = peer.localAddress();
    const Binary small = sized(1);
    for (int i = 0; i < UdpSocketChannel::MAX_QUEUED_DATAGRAMS; ++i)
        ASSERT_TRUE(channel->sendTo(small, to));
    EXPECT_FALSE(channel->sendTo(small, to));
    EXPECT_EQ(channel->sendQueuedBytes(), UdpSocketChannel::MAX_QUEUED_DATAGRAMS);
    channel->disconnect();
    EXPECT_EQ(channel->sendQueuedBytes(), 0);

    SetUp();
    const Binary large = sized(65507);
    const int64_t fit = UdpSocketChannel::MAX_QUEUED_BYTES / large.length();
    for (int64_t i = 0; i < fit; ++i)
        ASSERT_TRUE(channel->sendTo(large, to));
    EXPECT_FALSE(channel->sendTo(large, to));
    EXPECT_TRUE(channel->sendTo(small, to)) << "what still fits is taken";
    ASSERT_TRUE(runUntil(selector, [&] { return !sent.empty(); }));
    EXPECT_TRUE(channel->sendTo(large, to));
}

TEST_F(UdpChannelTest, ShutdownSendsTheQueueThenCloses) {
    ASSERT_TRUE(channel->sendTo(sized(10), peer.localAddress()));
    channel->shutdown();
    // New datagrams are refused from here on, though the one queued before the shutdown still goes
    // out.
    EXPECT_FALSE(channel->sendTo(sized(10), peer.localAddress()));
    ASSERT_TRUE(runUntil(selector, [&] { return !events.empty(); }));
    EXPECT_EQ(sent, std::vector<int>{10});
    EXPECT_EQ(events, "closed;");
}

TEST_F(UdpChannelTest, DisconnectDropsTheQueue) {
    ASSERT_TRUE(channel->sendTo(sized(10), peer.localAddress()));
    channel->disconnect();
    ASSERT_TRUE(runUntil(selector, [&] { return !events.empty(); }));
    EXPECT_TRUE(sent.empty());
    // Moving the clock and turning once more would expose a second close or a late timeout.
    Timer::advanceTestClock(1000);
    selector.runOnce(0);
    EXPECT_EQ(events, "closed;");
}

TEST_F(UdpChannelTest, IdleLimitIsOffUnlessSet) {
    Timer::advanceTestClock(3600000);
    selector.runOnce(0);
    EXPECT_EQ(events, "");
    channel->setIdleTimeout(5000);
    // Reaching the limit exactly is enough: 5000 is set and 5000 passes. The timeout is reported
    // before the close.
    Timer::advanceTestClock(5000);
    selector.runOnce(0);
    EXPECT_EQ(events, "timeout;closed;");
}

TEST(UdpChannelStateTest, WithoutSelectorEveryOperationFails) {
    Socket s = boundUdp();
    UdpSocketChannel channel(&s, nullptr);
    EXPECT_FALSE(channel.sendTo(Binary("x"), SocketAddress::any()));
    EXPECT_FALSE(channel.recv(1));
    EXPECT_EQ(channel.getEvents(), 0);
}

}  // namespace
