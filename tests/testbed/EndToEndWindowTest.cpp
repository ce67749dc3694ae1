// End to end over a distant node (the reference node's emulated delay): a download through the tunnel
// client finishes far sooner than a fixed first window allows, because the channel's receive window
// grows, and every byte arrives as the target sent it.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestbed.h"
#include "tunnel_client/engine/ReceiveWindow.h"

namespace testbed {
namespace {

constexpr int kDelayMs = 100;  // each way: a round trip of 200 ms
constexpr uint64_t kTotal = 16u << 20;
constexpr uint64_t kSeed = 23;

class EndToEndWindowTest : public ClientTestbed {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_source.start());
        m_nodePorts = {{0, 5, "127.10.0.1"}};
        m_nodeSetup = [this](EdgeNodeConfig& config) {
            config.delayMs = kDelayMs;
            config.defaultTarget = Endpoint{"127.0.0.1", m_source.port()};
        };
        ClientTestbed::SetUp();
    }
    void TearDown() override {
        ClientTestbed::TearDown();
        m_source.stop();
    }

    TargetServer m_source{serveHash};
};

// The application's download on a thread of its own: asks the source for kTotal bytes and hashes them.
class Download {
  public:
    explicit Download(uint16_t port) {
        m_thread = std::thread([this, port] { _run(port); });
    }
    ~Download() {
        m_stop = true;
        m_thread.join();
    }
    bool done() const { return m_done; }
    uint64_t received() const { return m_received; }
    // Meaningful once done: the digest of the bytes received, and the one the source sent after them.
    std::string digest() const { return m_digest; }
    std::string sourceDigest() const { return m_sourceDigest; }

  private:
    void _run(uint16_t port) {
        const int fd = connectTo("127.0.0.1", port);
        if (fd < 0) {
            m_done = true;
            return;
        }
        timeval tick{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        std::vector<uint8_t> command{'D'};
        for (uint64_t v : {kTotal, kSeed}) {
            for (int i = 0; i < 8; ++i)
                command.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        sendAll(fd, command.data(), command.size());
        Sha256 sha;
        std::vector<uint8_t> chunk(65536);
        while (!m_stop && m_received < kTotal + 32) {
            const ssize_t r = recv(fd, chunk.data(), chunk.size(), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (r < 0)
                continue;
            // The source follows the bytes with their SHA-256, which may share the last read.
            const uint64_t data = m_received < kTotal ? std::min<uint64_t>(r, kTotal - m_received) : 0;
            sha.update(chunk.data(), static_cast<size_t>(data));
            m_sourceDigest.append(reinterpret_cast<const char*>(chunk.data()) + data, r - data);
            m_received += static_cast<uint64_t>(r);
        }
        m_digest = sha.finish();
        close(fd);
        m_done = true;
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<uint64_t> m_received{0};
    std::string m_digest;
    std::string m_sourceDigest;
};

TEST_F(EndToEndWindowTest, DownloadOverADistantNodeOutrunsTheFixedWindow) {
    startClient();
    ASSERT_TRUE(waitReady(20000)) << m_log.dump();
    // With the first window fixed, each round trip carries at most one window: the download would
    // need at least this long. A third of it is ample for a window that doubles per round trip.
    const int64_t fixedWindowMs = 2 * kDelayMs * (static_cast<int64_t>(kTotal) / tunnel::kReceiveWindow - 1);
    ASSERT_GE(fixedWindowMs, 24000);
    Download download(tcpPort());
    EXPECT_TRUE(pump([&] { return download.done(); }, static_cast<int>(fixedWindowMs / 3)))
        << download.received() << " of " << kTotal << " bytes within a third of the fixed window's time";
    ASSERT_TRUE(pump([&] { return download.done(); }, static_cast<int>(fixedWindowMs)));
    ASSERT_EQ(download.received(), kTotal + 32);

    std::vector<uint8_t> expected(kTotal);
    uint64_t state = kSeed;
    fillPattern(state, expected.data(), expected.size());
    Sha256 sha;
    sha.update(expected.data(), expected.size());
    const std::string digest = sha.finish();
    EXPECT_TRUE(download.digest() == digest) << "the bytes differ from what the source sent";
    EXPECT_TRUE(download.sourceDigest() == digest);
    // The node saw the client's grants go well past the first window.
    EXPECT_GT(m_node->stats().largestClientCredit.load(), 4 * int64_t{tunnel::kReceiveWindow});
}

}  // namespace
}  // namespace testbed
