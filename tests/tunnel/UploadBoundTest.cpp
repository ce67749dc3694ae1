// A node that grants a channel far more than the tunnel can keep and then stops reading: the library
// takes from the application only what the tunnel can keep, and the tunnel's other channels still get
// what the node sends them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ResidentMemory.h"
#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForward.h"
#include "tunnel_client/forward/TcpForwardManager.h"

namespace tunnel::test {
namespace {

constexpr int64_t kMiB = 1048576;

using jx::test::residentBytes;

// The connection to a node that stopped reading: everything handed to it stays queued, copied as a
// connection's send buffer copies it.
class StalledUpstream : public IUpstream {
  public:
    void send(const Binary& packet) override {
        held.push_back(packet);
        queued += packet.length();
    }
    int64_t queuedBytes() const override { return queued; }
    std::vector<Binary> held;
    int64_t queued = 0;
};

Binary nodeMessage(int type, uint16_t channel, const Binary& body) {
    Binary p;
    p.append(uint8_t{2});
    p.append(static_cast<uint8_t>(type));
    jx::core::appendLE32(p, 0);
    jx::core::appendLE16(p, channel);
    p.append(body);
    return p;
}

class UploadBoundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tunnel = std::make_unique<ForwardTunnel>(&selector, jx::net::IpAddress(0x7F000001u), "");
        forward = tunnel->tcpForwardManager()->add(0);
        ASSERT_NE(forward, nullptr);
        ASSERT_TRUE(tunnel->open("t-1"));
        tunnel->setUpstream(&upstream);
    }
    void TearDown() override { jx::core::Timer::resetTestClock(); }

    // The application connects and the node confirms the channel; returns its id.
    uint16_t connect(std::unique_ptr<AppSocket>& app) {
        const int before = forward->channelCount();
        app = std::make_unique<AppSocket>(static_cast<uint16_t>(forward->port()));
        EXPECT_TRUE(pumpUntil(selector, [&] { return forward->channelCount() == before + 1; }));
        // The channel's open is the newest open kept.
        uint16_t id = 0;
        tunnel->backups().forEach([&](const Binary& p) {
            if (p[0] == 2 && p[1] == 1)
                id = jx::core::readLE16(p.data() + 6);
        });
        nodeSends(nodeMessage(2, id, Binary(std::string(1, '\x01'))));
        return id;
    }
    void nodeSends(Binary packet) {
        jx::core::writeLE32(packet.data() + 2, nodeSeq++);
        tunnel->receive(packet);
    }
    void grant(uint16_t id, int32_t bytes) {
        Binary body;
        jx::core::appendLE32(body, static_cast<uint32_t>(bytes));
        nodeSends(nodeMessage(5, id, body));
    }

    jx::net::SocketEventSelector selector{1000};
    StalledUpstream upstream;
    std::unique_ptr<ForwardTunnel> tunnel;
    TcpForward* forward = nullptr;
    uint32_t nodeSeq = 0;
};

TEST_F(UploadBoundTest, ANodeThatGrantsWithoutBoundAndStopsReadingCostsNoMoreThanTheTunnelKeeps) {
    std::unique_ptr<AppSocket> quiet;
    std::unique_ptr<AppSocket> loud;
    const uint16_t quietId = connect(quiet);
    const uint16_t loudId = connect(loud);
    for (int i = 0; i < 10; ++i)
        grant(loudId, INT32_MAX);

    // The application offers far more than the tunnel keeps, as fast as its socket takes it.
    constexpr int64_t kOffered = 192 * kMiB;
    const int64_t residentBefore = residentBytes();
    const std::string chunk(65536, 'u');
    int64_t written = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    const auto end = lastProgress + std::chrono::seconds(60);
    while (written < kOffered && std::chrono::steady_clock::now() < end &&
           std::chrono::steady_clock::now() - lastProgress < std::chrono::milliseconds(1500)) {
        const size_t n = loud->write(chunk);
        if (n > 0)
            lastProgress = std::chrono::steady_clock::now();
        written += static_cast<int64_t>(n);
        selector.runOnce(n > 0 ? 0 : 5);
    }
    const int64_t kept = tunnel->backups().bytes();
    const int64_t held = kept + upstream.queued;
    std::printf(
        "[ bound    ] the application wrote %lld MiB, %lld MiB kept, %lld MiB queued to the node; resident "
        "memory grew %lld MiB\n",
        static_cast<long long>(written / kMiB), static_cast<long long>(kept / kMiB),
        static_cast<long long>(upstream.queued / kMiB),
        static_cast<long long>((residentBytes() - residentBefore) / kMiB));
    // What the application could write beyond what the tunnel keeps sits in the system's socket buffers.
    EXPECT_LE(written, tunnel->backups().limit() + 16 * kMiB);
    EXPECT_LE(kept, tunnel->backups().limit());
    EXPECT_LE(upstream.queued, ForwardTunnel::kUpstreamQueueLimit + 65536);
    EXPECT_LE(held, tunnel->backups().limit() + ForwardTunnel::kUpstreamQueueLimit + 65536);

    // The quiet channel still gets what the node sends it.
    Binary body;
    jx::core::appendLE16(body, 5);
    body.append(Binary("hello"));
    nodeSends(nodeMessage(4, quietId, body));
    std::string got;
    EXPECT_TRUE(pumpUntil(selector, [&] {
        got += quiet->read();
        return got.size() >= 5;
    }));
    EXPECT_EQ(got, "hello");
}

}  // namespace
}  // namespace tunnel::test
