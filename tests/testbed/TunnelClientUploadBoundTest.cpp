// A node that grants a stream 2^31-1 bytes ten times over and then stops reading, still acknowledging:
// the client holds no more than the tunnel keeps plus what its connection may queue, then moves the
// tunnel to another node, and the stream completes intact. In real time, against the reference nodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "AppStream.h"
#include "ClientTestbed.h"
#include "ResidentMemory.h"
#include "node/Fault.h"
#include "tunnel_client/client/IUpstream.h"

namespace testbed {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr uint64_t kStreamBytes = 160ull << 20;
constexpr uint64_t kFirstBytes = 65536;

using jx::test::residentBytes;

using TunnelClientUploadBoundTest = ClientTestbed;

TEST_F(TunnelClientUploadBoundTest,
       AnOvergrantingNodeThatStopsReadingCostsAtMostTheBoundAndTheStreamMovesOn) {
    m_node->setFault(0, Fault::Overgrant, true);
    startClient();
    ASSERT_TRUE(waitReady());
    ASSERT_EQ(boundIndex(), 0);
    AppStream app(tcpPort(), kStreamBytes, kFirstBytes);
    ASSERT_TRUE(app.connected());
    // The first bytes echoed: the node's grants came before them. The rest follows once it stalled.
    ASSERT_TRUE(pump([&] { return app.received() == kFirstBytes; }, 30000));

    const int64_t residentBefore = residentBytes();
    const Clock::time_point stallAt = Clock::now();
    m_node->setFault(0, Fault::Stall, true);
    app.resume();
    tunnel::ForwardTunnel* tunnel = m_client->downstream();
    // Kept copies plus what the tunnel connection holds unsent: everything the stalled node costs.
    int64_t peak = 0;
    int64_t residentPeak = residentBefore;
    ASSERT_TRUE(pump(
        [&] {
            const tunnel::IUpstream* upstream = tunnel->upstream();
            peak = std::max(peak, tunnel->backups().bytes() + (upstream ? upstream->queuedBytes() : 0));
            residentPeak = std::max(residentPeak, residentBytes());
            return m_log.firstAfter(stallAt, "Tunnel attached.") != nullptr;
        },
        20000))
        << m_log.dump();
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
                           m_log.firstAfter(stallAt, "Tunnel attached.")->at - stallAt)
                           .count();
    std::printf(
        "[ bound    ] held at most %lld MiB while the node stalled (resident +%lld MiB); attached "
        "elsewhere after %lld ms\n",
        static_cast<long long>(peak / kMiB), static_cast<long long>((residentPeak - residentBefore) / kMiB),
        static_cast<long long>(pause));
    EXPECT_LE(peak, tunnel->backups().limit() + tunnel::ForwardTunnel::kUpstreamQueueLimit + 65536);
    EXPECT_GE(peak, tunnel->backups().limit() / 2) << "the node did not stall the stream";
    EXPECT_NE(m_log.firstAfter(stallAt, "Switch takes no data for 10 s, to move."), nullptr) << m_log.dump();
    EXPECT_NE(boundIndex(), 0);

    ASSERT_TRUE(pump([&] { return app.finished(); }, 120000)) << app.received() << " bytes back";
    app.join();
    EXPECT_EQ(app.received(), kStreamBytes);
    EXPECT_EQ(app.receivedDigest(), app.sentDigest());
    EXPECT_EQ(m_log.count("Tunnel created."), 1);
}

}  // namespace
}  // namespace testbed
