// A tunnel client against three reference nodes in real time: it binds the best node, and when that node
// misbehaves during a transfer it leaves it, attaches the tunnel at another node and the transfer
// completes intact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AppStream.h"
#include "ClientTestbed.h"
#include "node/Fault.h"

namespace testbed {
namespace {

constexpr uint64_t kStreamBytes = 32ull << 20;

struct FaultRow {
    const char* name;
    Fault fault;
    // Faults that only meet new connections (refused logins, a negative latency) leave a bound tunnel
    // alone; the node's connections are reset once as well, so the client must select again.
    bool kick;
    // What the client logs when it leaves the node; "" for either a time-out or a close.
    const char* leaves;
    // The longest pause allowed: 5 s for a close, the 4 s silence limit plus 2 s, 15 s for a stall.
    int goalMs;
};

class TunnelClientFaultTest : public ClientTestbed, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(TunnelClientFaultTest, LeavesTheNodeAndTheTransferCompletesIntact) {
    const FaultRow& row = GetParam();
    startClient();
    ASSERT_TRUE(waitReady());
    const int first = boundIndex();
    EXPECT_EQ(first, 0) << "the node with the best latency";
    EXPECT_EQ(m_log.count("Tunnel created. Switch:"), 1);

    AppStream app(tcpPort(), kStreamBytes);
    ASSERT_TRUE(app.connected());
    ASSERT_TRUE(pump([&] { return app.received() > kStreamBytes / 4; }, 60000));

    const Clock::time_point faultAt = Clock::now();
    m_node->setFault(first, row.fault, true);
    if (row.kick)
        m_node->kick(first);
    ASSERT_TRUE(pump([&] { return m_log.firstAfter(faultAt, "Tunnel attached.") != nullptr; }, 20000))
        << m_log.dump();
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
                           m_log.firstAfter(faultAt, "Tunnel attached.")->at - faultAt)
                           .count();
    std::printf("[ pause    ] %s: %lld ms from the fault to the attach at another node\n", row.name,
                static_cast<long long>(pause));
    RecordProperty("pause_ms", static_cast<int>(pause));
    const int second = boundIndex();
    EXPECT_NE(second, first);
    EXPECT_NE(second, -1);
    if (*row.leaves) {
        EXPECT_NE(m_log.firstAfter(faultAt, row.leaves), nullptr) << m_log.dump();
    } else {
        EXPECT_TRUE(m_log.firstAfter(faultAt, "Client timeout.") ||
                    m_log.firstAfter(faultAt, "Client closed."))
            << m_log.dump();
    }
    EXPECT_LE(pause, row.goalMs);
    EXPECT_LT(app.received(), kStreamBytes) << "the fault came after the transfer had ended";

    ASSERT_TRUE(pump([&] { return app.finished(); }, 90000)) << app.received() << " bytes back";
    app.join();
    EXPECT_EQ(app.received(), kStreamBytes);
    EXPECT_EQ(app.receivedDigest(), app.sentDigest());
    EXPECT_EQ(m_log.count("Tunnel created."), 1) << "the tunnel was attached, never created again";
    EXPECT_EQ(m_log.count("[Tunnel] Not alive"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TunnelClientFaultTest,
    ::testing::Values(FaultRow{"Silence", Fault::Silence, false, "Client timeout.", 6000},
                      FaultRow{"Close", Fault::Close, false, "Client closed.", 5000},
                      FaultRow{"Reset", Fault::Reset, false, "Client closed.", 5000},
                      FaultRow{"RefuseLogins", Fault::RefuseLogins, true, "Client closed.", 5000},
                      FaultRow{"Garbage", Fault::Garbage, false, "", 6000},
                      FaultRow{"Oversize", Fault::Oversize, false, "", 6000},
                      FaultRow{"NegativeLatency", Fault::NegativeLatency, true, "Client closed.", 5000},
                      // Alive but taking no data: left after 10 s without progress, made before broken.
                      FaultRow{"Stall", Fault::Stall, false, "Switch takes no data for 10 s, to move.",
                               15000}),
    [](const auto& info) { return std::string(info.param.name); });

using TunnelClientSwitchTest = ClientTestbed;

// The bound node's connections are reset and from then on it answers "tunnel_attach" one byte a second.
// The standby carries the tunnel at once; the bound node, not marked failed by a close and still the
// fastest, is chosen by the selection that follows, and the move there misses the opening deadline, marks
// it failed and leaves the tunnel on the standby within 15 s. (Without traffic, so that no move for
// bandwidth interrupts the opening.)
TEST_F(TunnelClientSwitchTest, ANodeThatDripsItsAttachAnswerGivesWayWithinFifteenSeconds) {
    startClient();
    ASSERT_TRUE(waitReady());
    const int first = boundIndex();
    const Clock::time_point faultAt = Clock::now();
    m_node->setFault(first, Fault::Drip, true);
    m_node->kick(first);
    const char* const kTimedOut = "Client open failed:-1-Tunnel open timed out";
    ASSERT_TRUE(pump([&] { return m_log.firstAfter(faultAt, kTimedOut) != nullptr; }, 20000)) << m_log.dump();
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
                           m_log.firstAfter(faultAt, kTimedOut)->at - faultAt)
                           .count();
    std::printf("[ pause    ] Drip: %lld ms from the fault to the dripping node's failure\n",
                static_cast<long long>(pause));
    EXPECT_LE(pause, 15000);
    EXPECT_NE(m_log.firstAfter(faultAt, "Tunnel attached."), nullptr) << m_log.dump();
    ASSERT_TRUE(pump([&] { return !m_client->upstreamBindService()->isMoving(); }, 1000));
    EXPECT_NE(boundIndex(), first);

    AppStream app(tcpPort(), 1 << 20);
    ASSERT_TRUE(app.connected());
    ASSERT_TRUE(pump([&] { return app.finished(); }, 30000)) << app.received() << " bytes back";
    app.join();
    EXPECT_EQ(app.receivedDigest(), app.sentDigest());
    EXPECT_EQ(m_log.count("Tunnel created."), 1);
}

TEST_F(TunnelClientSwitchTest, TenSwitchesInARowUnderLoadLeaveNothingBehind) {
    constexpr uint64_t kBytes = 96ull << 20;
    constexpr int kSwitches = 10;
    {
        startClient();
        ASSERT_TRUE(waitReady());
        AppStream app(tcpPort(), kBytes);
        ASSERT_TRUE(app.connected());
        for (int i = 0; i < kSwitches; ++i) {
            // Spread the switches over the transfer.
            ASSERT_TRUE(
                pump([&] { return app.received() > kBytes * static_cast<uint64_t>(i + 1) / (kSwitches + 2); },
                     60000));
            ASSERT_TRUE(pump([&] { return boundIndex() != -1; }, 10000));
            const int from = boundIndex();
            const Clock::time_point faultAt = Clock::now();
            m_node->setFault(from, i % 2 == 0 ? Fault::Reset : Fault::Close, true);
            // Busy tunnels on standard nodes are also re-bound once a minute to look for a bandwidth node;
            // only the attach after the fault counts here.
            ASSERT_TRUE(pump([&] { return m_log.firstAfter(faultAt, "Tunnel attached.") != nullptr; }, 10000))
                << m_log.dump();
            EXPECT_NE(boundIndex(), from) << m_log.dump();
            m_node->clearFaults(from);
        }
        ASSERT_TRUE(pump([&] { return app.finished(); }, 90000)) << app.received() << " bytes back";
        app.join();
        EXPECT_EQ(app.received(), kBytes);
        EXPECT_EQ(app.receivedDigest(), app.sentDigest());
        EXPECT_EQ(m_log.count("Tunnel created."), 1);
    }
    stopAll();
    EXPECT_EQ(countEntries("/proc/self/fd"), m_fdsBefore) << "descriptors left over";
    EXPECT_EQ(countEntries("/proc/self/task"), m_threadsBefore) << "threads left over";
}

// A UDP socket of the application, with bounded waits.
class UdpApp {
  public:
    UdpApp() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpApp() { close(m_fd); }
    void send(const std::string& datagram, uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // One datagram if one is waiting.
    bool receive(std::string& out) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            return false;
        std::string buffer(65536, '\0');
        const ssize_t n = recv(m_fd, &buffer[0], buffer.size(), 0);
        if (n < 0)
            return false;
        out = buffer.substr(0, static_cast<size_t>(n));
        return true;
    }

  private:
    int m_fd;
};

// Enciphered payloads.
class TunnelClientUdpTest : public ClientTestbed {
  protected:
    TunnelClientUdpTest() { m_keyText = "forward-secret"; }
};

TEST_F(TunnelClientUdpTest, DatagramsComeBackWholeBeforeAndAfterASwitchOfNode) {
    startClient();
    ASSERT_TRUE(waitReady());
    UdpApp app;
    // Sends until the echo of this exact datagram came back (datagrams may be lost around a switch).
    auto roundTrip = [&](const std::string& datagram) {
        std::string echoed;
        auto resend = Clock::now();
        app.send(datagram, udpPort());
        return pump(
            [&] {
                while (app.receive(echoed)) {
                    if (echoed == datagram)
                        return true;
                }
                if (Clock::now() - resend > std::chrono::milliseconds(300)) {
                    app.send(datagram, udpPort());
                    resend = Clock::now();
                }
                return false;
            },
            10000);
    };
    for (size_t size : {1u, 1400u, 60000u})
        EXPECT_TRUE(roundTrip(std::string(size, static_cast<char>('a' + size % 26)))) << size;

    const int first = boundIndex();
    m_node->setFault(first, Fault::Reset, true);
    ASSERT_TRUE(pump([&] { return m_log.count("Tunnel attached.") == 1; }, 10000)) << m_log.dump();
    EXPECT_TRUE(roundTrip("after the switch"));
    EXPECT_TRUE(roundTrip(std::string(30000, 'z')));
}

}  // namespace
}  // namespace testbed
