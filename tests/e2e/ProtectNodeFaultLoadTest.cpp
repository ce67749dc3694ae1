// One long transfer through a running protection while the node it is bound to fails again and again,
// in every way a node can fail: each time the tunnel is attached at another node, and every byte comes
// back once, in order. The pause of each switch is printed and recorded.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProtectTestbed.h"

namespace e2e {
namespace {

using testbed::Fault;

constexpr uint64_t kTotalBytes = 32ull << 20;
constexpr int kFaultCount = 20;

// An application connection to the echo target whose writer sends pattern bytes only up to a limit the
// test raises, so that every fault meets bytes in flight whatever the machine's speed. The reader hashes
// and counts what comes back, and after the last byte looks whether anything more follows.
class GatedStream {
  public:
    GatedStream(uint16_t port, uint64_t total) : m_total(total), m_fd(connectForward(port)) {
        if (m_fd < 0)
            return;
        m_writer = std::thread([this] { _write(); });
        m_reader = std::thread([this] { _read(); });
    }
    ~GatedStream() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_writer.joinable())
            m_writer.join();
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    // Lets the writer send up to `bytes` in all.
    void allow(uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_allowed = std::min(std::max(m_allowed, bytes), m_total);
        }
        m_wake.notify_all();
    }
    uint64_t received() const { return m_received; }
    // The reader has ended: all bytes back and the extra look done, or the connection failed.
    bool finished() const { return m_finished; }
    uint64_t extraBytes() const { return m_extra; }
    // Once finished: the writer has sent all (it is waited for) and the reader has hashed all.
    std::string sentDigest() {
        if (m_writer.joinable())
            m_writer.join();
        return m_sentDigest;
    }
    std::string receivedDigest() const { return m_receivedDigest; }

  private:
    void _write() {
        testbed::Sha256 sha;
        uint64_t state = 11;
        std::vector<uint8_t> chunk(65536);
        for (uint64_t sent = 0; sent < m_total;) {
            uint64_t allowed;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || m_allowed > sent; });
                if (m_stop)
                    return;
                allowed = m_allowed;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(allowed - sent, chunk.size()));
            testbed::fillPattern(state, chunk.data(), n);
            sha.update(chunk.data(), n);
            if (!testbed::sendAll(m_fd, chunk.data(), n))
                return;
            sent += n;
        }
        m_sentDigest = sha.finish();
    }
    void _read() {
        testbed::Sha256 sha;
        std::vector<uint8_t> chunk(65536);
        while (m_received < m_total) {
            // Reads wait for the tunnel however long a switch takes; the test bounds the whole.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 200) == 0)
                continue;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(m_total - m_received, chunk.size()));
            const ssize_t r = ::recv(m_fd, chunk.data(), want, 0);
            if (r <= 0 && !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
                break;
            if (r > 0) {
                sha.update(chunk.data(), static_cast<size_t>(r));
                m_received += static_cast<uint64_t>(r);
            }
        }
        m_receivedDigest = sha.finish();
        // A byte sent twice would arrive after the last one expected.
        pollfd p{m_fd, POLLIN, 0};
        if (m_received == m_total && ::poll(&p, 1, 1000) > 0) {
            const ssize_t r = ::recv(m_fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (r > 0)
                m_extra = static_cast<uint64_t>(r);
        }
        m_finished = true;
    }

    const uint64_t m_total;
    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    uint64_t m_allowed = 0;    // under m_mutex
    bool m_stop = false;       // under m_mutex
    std::string m_sentDigest;  // writer thread until joined
    std::thread m_writer;
    std::thread m_reader;
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_extra{0};
    std::atomic<bool> m_finished{false};
    std::string m_receivedDigest;  // reader thread until finished
};

const char* nameOf(Fault fault) {
    switch (fault) {
        case Fault::Close:
            return "close";
        case Fault::Reset:
            return "reset";
        case Fault::Silence:
            return "silence";
        case Fault::Blackhole:
            return "blackhole";
        default:
            return "other";
    }
}

// Mostly faults the client sees at once; every fifth is one it only notices by its silence limit.
Fault faultNumber(int i) {
    if (i % 5 == 3)
        return (i / 5) % 2 == 0 ? Fault::Silence : Fault::Blackhole;
    return i % 2 == 0 ? Fault::Close : Fault::Reset;
}

class ProtectNodeFaultLoadTest : public ProtectTestbed {
  protected:
    // Follows the log until the tunnel is attached at a node other than `failed`; the node it went to,
    // or -1 after timeoutMs. A tunnel created anew (the old one lost) is a failure of the test.
    int waitForAttachAwayFrom(int failed, int timeoutMs) {
        int result = -1;
        waitFor(
            [&] {
                for (const std::string& line : newLogLines()) {
                    EXPECT_EQ(std::string::npos, line.find("Tunnel created.")) << "the tunnel was lost";
                    EXPECT_EQ(std::string::npos, line.find("[Tunnel] Not alive")) << "the tunnel was lost";
                    const size_t bind = line.find("Bind with ");
                    if (bind != std::string::npos)
                        m_binding = nodeOfPort(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
                    if (line.find("Tunnel attached.") != std::string::npos && m_binding != failed)
                        result = m_binding;
                }
                return result != -1;
            },
            timeoutMs);
        return result;
    }
    static int nodeOfPort(int port) {
        for (size_t i = 0; i < kNodes.size(); ++i) {
            if (kNodes[i].port == port)
                return static_cast<int>(i);
        }
        return -1;
    }
    int m_binding = -1;
};

TEST_F(ProtectNodeFaultLoadTest, TwentyFailuresOfTheBoundNodeLoseAndRepeatNoByte) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    m_binding = boundNode();
    ASSERT_NE(-1, m_binding);
    newLogLines();

    GatedStream app(kForwardPorts[1], kTotalBytes);
    ASSERT_TRUE(app.connected());
    const auto started = Clock::now();
    const uint64_t step = kTotalBytes / (kFaultCount + 1);
    for (int i = 0; i < kFaultCount; ++i) {
        const Fault fault = faultNumber(i);
        SCOPED_TRACE(std::string("fault ") + std::to_string(i) + " " + nameOf(fault));
        // The fault meets the tail of this step in flight, both ways.
        app.allow(step * static_cast<uint64_t>(i + 1));
        ASSERT_TRUE(
            waitFor([&] { return app.received() >= step * static_cast<uint64_t>(i) + step / 4; }, 30000))
            << app.received() << " bytes back";
        const uint64_t receivedAtFault = app.received();
        const int failed = m_binding;
        const auto at = Clock::now();
        m_node->setFault(failed, fault, true);
        const int next = waitForAttachAwayFrom(failed, 30000);
        const auto pauseMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count();
        m_node->clearFaults(failed);
        ASSERT_NE(-1, next) << "no attach at another node";
        std::printf(
            "fault %2d %-9s node %d -> node %d: %lld ms to \"Tunnel attached.\" (%llu bytes back at the "
            "fault)\n",
            i, nameOf(fault), failed, next, static_cast<long long>(pauseMs),
            static_cast<unsigned long long>(receivedAtFault));
        RecordProperty("pause_ms_" + std::to_string(i) + "_" + nameOf(fault), static_cast<int>(pauseMs));
    }
    app.allow(kTotalBytes);
    ASSERT_TRUE(waitFor([&] { return app.finished(); }, 60000)) << app.received() << " bytes back";
    const auto totalMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::printf("%llu bytes each way in %lld ms with %d faults\n",
                static_cast<unsigned long long>(kTotalBytes), static_cast<long long>(totalMs), kFaultCount);
    RecordProperty("transfer_ms", static_cast<int>(totalMs));
    EXPECT_EQ(kTotalBytes, app.received());
    EXPECT_EQ(0u, app.extraBytes()) << "bytes repeated";
    EXPECT_EQ(app.sentDigest(), app.receivedDigest());
}

}  // namespace
}  // namespace e2e
