// End to end: an application connection through the client's ForwardTunnel and TunnelDataClient and the
// reference node to a target, with a switch of node while data flows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "AppStream.h"
#include "jx/net/SocketEventSelector.h"
#include "node/EdgeNode.h"
#include "targets/TargetServer.h"
#include "tunnel_client/client/TunnelDataClient.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForward.h"
#include "tunnel_client/forward/TcpForwardManager.h"

namespace testbed {
namespace {

constexpr int64_t kTargetId = 4242;

// The client side on the test thread's selector, the node (two node ports) and the echo target on their
// own threads. The attach sequence is wired by hand: open the downstream, re-send the backups to the new
// data client, then make it the upstream.
class EndToEndTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_echo.start());
        ASSERT_TRUE(m_closer.start());
        m_tunnel = std::make_unique<tunnel::ForwardTunnel>(&m_selector, jx::net::IpAddress(0x7F000001u),
                                                           jx::core::String(GetParam()));
        m_forward = m_tunnel->tcpForwardManager()->add(0);
        m_closerForward = m_tunnel->tcpForwardManager()->add(0);
        ASSERT_NE(m_forward, nullptr);
        ASSERT_NE(m_closerForward, nullptr);

        char path[] = "/tmp/protect-e2e-tokens-XXXXXX";
        close(mkstemp(path));
        m_tokens = path;
        std::ofstream(m_tokens) << "e2e-token\n";
        EdgeNodeConfig config;
        config.nodes = {{0, 5}, {0, 9}};
        config.tokensFile = m_tokens;
        config.defaultTarget = Endpoint{"127.0.0.1", m_echo.port()};
        config.forwards[static_cast<uint16_t>(m_closerForward->port())] =
            Endpoint{"127.0.0.1", m_closer.port()};
        config.forwardKey = GetParam();
        m_node = std::make_unique<EdgeNode>(config);
        ASSERT_TRUE(m_node->start());
    }
    void TearDown() override {
        m_app.reset();
        _dropClient();
        m_tunnel.reset();
        m_node->stop();
        m_echo.stop();
        m_closer.stop();
        std::remove(m_tokens.c_str());
    }

    // Binds a data client on node `index`: a new tunnel, or the current one when it exists.
    void bind(int index) {
        _dropClient();
        jx::net::SocketAddress node(jx::net::IpAddress(0x7F000001u), m_node->port(index));
        tunnel::LoginInfo login{jx::core::String("e2e-token"), jx::core::String("1.0.0")};
        if (m_info.tunnelId.isEmpty()) {
            m_client = std::make_unique<tunnel::TunnelDataClient>(&m_selector, node, login, kTargetId, false);
        } else {
            m_client = std::make_unique<tunnel::TunnelDataClient>(&m_selector, node, login, m_info, false);
        }
        m_client->onOpened = [this](const tunnel::TunnelInfo& info) {
            m_info = info;
            if (!m_tunnel->isOpen())
                m_tunnel->open(info.tunnelId);
            m_tunnel->sendBackups(m_client.get());
            m_tunnel->setUpstream(m_client.get());
            m_client->setDownstream(m_tunnel.get());
        };
        m_client->onError = [this](const tunnel::Error& e) { m_error = e.code; };
        ASSERT_TRUE(pumpUntil([this] { return m_tunnel->isReady() || m_error != 0; }, 5000));
        ASSERT_EQ(m_error, 0);
    }
    // Runs the client side (selector and ticks) until pred holds; false after timeoutMs.
    bool pumpUntil(const std::function<bool()>& pred, int timeoutMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            m_selector.runOnce(5);
            m_tunnel->tick();
            if (m_client)
                m_client->tick();
        }
        return true;
    }
    void _dropClient() {
        if (!m_client)
            return;
        if (m_tunnel && m_tunnel->upstream() == m_client.get())
            m_tunnel->setUpstream(nullptr);
        m_client->setDownstream(nullptr);
        m_client.reset();
    }

    jx::net::SocketEventSelector m_selector{100};
    TargetServer m_echo{serveEcho};
    // Reads one line, answers "bye" and closes; counts the connections whose peer ended first.
    std::atomic<int> m_endsSeen{0};
    TargetServer m_closer{[this](int fd) {
        char c = 0;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') {
        }
        if (c == '\n') {
            sendAll(fd, reinterpret_cast<const uint8_t*>("bye"), 3);
            return;
        }
        ++m_endsSeen;
    }};
    std::string m_tokens;
    std::unique_ptr<EdgeNode> m_node;
    std::unique_ptr<tunnel::ForwardTunnel> m_tunnel;
    tunnel::TcpForward* m_forward = nullptr;
    tunnel::TcpForward* m_closerForward = nullptr;
    std::unique_ptr<tunnel::TunnelDataClient> m_client;
    tunnel::TunnelInfo m_info;
    int m_error = 0;
    std::unique_ptr<AppStream> m_app;
};

constexpr uint64_t kStreamBytes = 32ull << 20;

TEST_P(EndToEndTest, EchoCarriesTensOfMebibytesBothWays) {
    bind(0);
    m_app = std::make_unique<AppStream>(static_cast<uint16_t>(m_forward->port()), kStreamBytes);
    ASSERT_TRUE(m_app->connected());
    ASSERT_TRUE(pumpUntil([this] { return m_app->finished(); }, 90000)) << m_app->received() << " bytes back";
    m_app->join();
    EXPECT_EQ(m_app->received(), kStreamBytes);
    EXPECT_EQ(m_app->receivedDigest(), m_app->sentDigest());
}

TEST_P(EndToEndTest, SwitchOfNodeWhileDataFlowsLosesAndRepeatsNothing) {
    bind(0);
    m_app = std::make_unique<AppStream>(static_cast<uint16_t>(m_forward->port()), kStreamBytes);
    ASSERT_TRUE(m_app->connected());
    ASSERT_TRUE(pumpUntil([this] { return m_app->received() > kStreamBytes / 3; }, 60000));

    // Node 0 fails mid-stream; the same tunnel is attached on node 1.
    bool closed = false;
    m_client->onClosed = [&closed] { closed = true; };
    m_node->cut(0);
    ASSERT_TRUE(pumpUntil([&closed] { return closed; }, 5000));
    const uint64_t atSwitch = m_app->received();
    // Both sides hold unacknowledged packets at the switch, so the re-sending is what keeps the stream.
    EXPECT_GT(m_tunnel->backups().count(), 0);
    bind(1);

    ASSERT_TRUE(pumpUntil([this] { return m_app->finished(); }, 90000)) << m_app->received() << " bytes back";
    m_app->join();
    EXPECT_LT(atSwitch, kStreamBytes) << "the switch happened after the stream had ended";
    EXPECT_GT(m_node->stats().resentPackets.load(), 0u);
    EXPECT_EQ(m_app->received(), kStreamBytes);
    EXPECT_EQ(m_app->receivedDigest(), m_app->sentDigest());
}

TEST_P(EndToEndTest, ClosesTravelBothWays) {
    bind(0);
    const uint16_t port = static_cast<uint16_t>(m_closerForward->port());

    // The target ends the connection: the application reads what came before, then an orderly end.
    int app = connectTo("127.0.0.1", port);
    ASSERT_GE(app, 0);
    ASSERT_TRUE(sendAll(app, reinterpret_cast<const uint8_t*>("hi\n"), 3));
    std::string got;
    std::atomic<int> end{1};  // recv's last result: 0 for an orderly end, -1 for a reset
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        char buf[16];
        ssize_t r;
        while ((r = recv(app, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(r));
        end = static_cast<int>(r);
        ended = true;
    });
    bool finished = pumpUntil([&] { return ended.load(); }, 5000);
    if (!finished)
        shutdown(app, SHUT_RDWR);
    reader.join();
    close(app);
    EXPECT_TRUE(finished);
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(end.load(), 0) << "the application saw a reset, not an orderly end";

    // The application ends the connection: the target sees its end.
    int second = connectTo("127.0.0.1", port);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(sendAll(second, reinterpret_cast<const uint8_t*>("no newline"), 10));
    close(second);  // at once: the bytes and the end may reach the node before its target connection is up
    EXPECT_TRUE(pumpUntil([this] { return m_endsSeen.load() == 1; }, 5000));
}

// Payloads in clear, and enciphered with a forward key (each side with its own cipher code).
INSTANTIATE_TEST_SUITE_P(Keys, EndToEndTest, ::testing::Values("", "forward-secret"),
                         [](const auto& info) { return std::string(*info.param ? "Enciphered" : "Clear"); });

}  // namespace
}  // namespace testbed
