// A busy tunnel on a standard reference node moves to the bandwidth node beside it while a steady
// stream runs through it: the tunnel is attached at the new node before the old one is left, and every
// byte of the stream comes back once, in order.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestbed.h"
#include "tunnel_client/node/Node.h"

namespace testbed {
namespace {

// Byte i of the stream: a function of its offset alone, so a lost, repeated or reordered byte shows.
uint8_t streamByte(uint64_t i) {
    return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

// An application connection that sends a paced stream and checks every byte that comes back; it also
// keeps the longest time between two arrivals. Its own two threads; stopped and joined by the destructor.
class CheckedEcho {
  public:
    static constexpr size_t kPiece = 10240;  // every 10 ms: about 1 MB/s
    explicit CheckedEcho(uint16_t port) : m_fd(connectTo("127.0.0.1", port)) {
        if (m_fd < 0)
            return;
        m_writer = std::thread([this] { _write(); });
        m_reader = std::thread([this] { _read(); });
    }
    ~CheckedEcho() {
        m_stopWriting = true;
        m_stopReading = true;
        if (m_writer.joinable())
            m_writer.join();
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    void stopWriting() {
        m_stopWriting = true;
        if (m_writer.joinable())
            m_writer.join();
    }
    uint64_t sent() const { return m_sent; }
    uint64_t received() const { return m_received; }
    uint64_t wrongBytes() const { return m_wrong; }
    int64_t longestPauseMs() const { return m_longestPauseMs; }

  private:
    void _write() {
        std::vector<uint8_t> piece(kPiece);
        auto next = Clock::now();
        while (!m_stopWriting) {
            for (size_t i = 0; i < kPiece; ++i)
                piece[i] = streamByte(m_sent + i);
            if (!sendAll(m_fd, piece.data(), kPiece))
                return;
            m_sent += kPiece;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    void _read() {
        std::vector<uint8_t> buffer(65536);
        auto last = Clock::now();
        while (!m_stopReading) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            const auto now = Clock::now();
            // Only pauses while the writer still sends count.
            if (!m_stopWriting) {
                const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
                if (gap > m_longestPauseMs)
                    m_longestPauseMs = gap;
            }
            last = now;
            uint64_t offset = m_received;
            for (ssize_t i = 0; i < n; ++i, ++offset) {
                if (buffer[static_cast<size_t>(i)] != streamByte(offset))
                    ++m_wrong;
            }
            m_received = offset;
        }
    }

    int m_fd;
    std::atomic<bool> m_stopWriting{false};
    std::atomic<bool> m_stopReading{false};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_wrong{0};
    std::atomic<int64_t> m_longestPauseMs{0};
    std::thread m_writer;
    std::thread m_reader;
};

class TunnelClientMoveTest : public ClientTestbed {
  protected:
    TunnelClientMoveTest() { m_nodeTypes = {"standard", "standard", "bandwidth"}; }
    // The index of the first log line containing text, or -1.
    int lineOf(const std::string& text) const {
        for (size_t i = 0; i < m_log.lines.size(); ++i) {
            if (m_log.lines[i].text.find(text) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    }
    std::string masked(int index) const { return tunnel::maskedAddress(nodeAddress(index)).utf8(); }
};

TEST_F(TunnelClientMoveTest, ASteadyStreamCrossesTheMoveToTheBandwidthNodeByteForByte) {
    startClient();
    ASSERT_TRUE(waitReady());
    ASSERT_EQ(boundIndex(), 0) << "the standard node with the best latency";

    CheckedEcho echo(tcpPort());
    ASSERT_TRUE(echo.connected());
    // The first full 10-second window of traffic above the threshold decides the move.
    ASSERT_TRUE(pump([&] { return m_log.count("Tunnel attached.") == 1; }, 30000)) << m_log.dump();
    EXPECT_EQ(boundIndex(), 2);
    const uint64_t atTheMove = echo.received();
    ASSERT_TRUE(pump([&] { return echo.received() > atTheMove + (1u << 20); }, 10000))
        << "the stream did not go on after the move";
    echo.stopWriting();
    ASSERT_TRUE(pump([&] { return echo.received() == echo.sent(); }, 10000))
        << echo.received() << " of " << echo.sent() << " bytes back";
    EXPECT_EQ(echo.wrongBytes(), 0u);
    std::printf(
        "[ pause    ] %lld ms the longest wait for the echo; %llu bytes; %llu packets the node sent "
        "again, %llu it dropped\n",
        static_cast<long long>(echo.longestPauseMs()), static_cast<unsigned long long>(echo.sent()),
        static_cast<unsigned long long>(m_node->stats().resentPackets.load()),
        static_cast<unsigned long long>(m_node->stats().droppedPackets.load()));
    RecordProperty("pause_ms", static_cast<int>(echo.longestPauseMs()));

    // Made before broken: the new node was bound before the old one was left.
    const int decision = lineOf("Optimize as bandwidth, to unbind.");
    const int bind = lineOf("Bind with " + masked(2));
    const int unbind = lineOf("Unbind with " + masked(0));
    const int attached = lineOf("Tunnel attached. Switch:" + masked(2));
    EXPECT_TRUE(decision >= 0 && decision < bind && bind < unbind && unbind < attached) << m_log.dump();
    EXPECT_EQ(m_log.count("Tunnel created."), 1);
    EXPECT_EQ(m_log.count("[Tunnel] Not alive"), 0);
}

}  // namespace
}  // namespace testbed
