// The worker's loop over an open tunnel with idle connections: it sleeps until a deadline or a packet,
// and the reference node's acknowledgements (every 500 ms) carry the client's own, so the loop wakes
// about twice a second however many connections are open.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestbed.h"
#include "tunnel/TunnelTestSupport.h"

namespace testbed {
namespace {

class IdleLoopTest : public ClientTestbed {
  protected:
    // The worker's selector: no tick grid.
    jx::net::SocketEventSelector m_loop{jx::net::SocketEventSelector::NO_TICK_GRID};
    // The times this thread has waited so far (its voluntary context switches).
    static long waits() {
        std::ifstream status("/proc/thread-self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(line.find(':') + 1));
        }
        return -1;
    }

    // One cycle as the worker runs it.
    void cycle() {
        m_loop.runOnce(m_client->nextDeadline());
        m_client->tick();
    }
    bool runUntil(const std::function<bool()>& done, int limitMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
        while (!done() && Clock::now() < end)
            cycle();
        return done();
    }
};

TEST_F(IdleLoopTest, AnIdleTunnelWakesTheLoopAboutTwiceASecond) {
    m_client =
        std::make_unique<tunnel::TunnelClient>(&m_log, &m_loop, tunnel::LoginInfo{"client-token", "1.0.0"},
                                               kTargetId, jx::net::IpAddress(0x7F000001u), m_keyText, false);
    for (int i = 0; i < m_node->nodeCount(); ++i)
        ASSERT_TRUE(m_client->addNode(nodeAddress(i), "standard"));
    ASSERT_TRUE(m_client->addTcpForward(0));
    ASSERT_TRUE(runUntil([&] { return m_client->isOpen() && m_client->downstream()->isReady(); }, 5000));
    std::vector<std::unique_ptr<tunnel::test::AppSocket>> connections;
    for (int i = 0; i < 10; ++i) {
        connections.push_back(std::make_unique<tunnel::test::AppSocket>(tcpPort()));
        ASSERT_TRUE(connections.back()->connected);
    }
    ASSERT_TRUE(runUntil(
        [&] { return m_client->downstream()->tcpForwardManager()->forwards()[0]->channelCount() == 10; },
        5000));
    // What the connections set going (their opening messages, the first grants) settles.
    const auto settled = Clock::now() + std::chrono::seconds(1);
    runUntil([&] { return Clock::now() >= settled; }, 2000);

    const long before = waits();
    const auto end = Clock::now() + std::chrono::seconds(3);
    runUntil([&] { return Clock::now() >= end; }, 4000);
    // Loose: a loop that polls, or wakes for its own acknowledgements besides the node's, goes beyond.
    EXPECT_LE(waits() - before, 15) << "waits in 3 s of idle time";
    EXPECT_TRUE(m_client->isOpen());
    m_client.reset();
}

}  // namespace
}  // namespace testbed
