#pragma once

// A tunnel client on the test thread against reference nodes, by default three, each in a /16 network of
// its own (127.10.0.1, 127.11.0.1, 127.12.0.1, latencies 5, 15 and 25 ms), with TCP and UDP echo targets.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jx/core/Timer.h"
#include "jx/net/SocketEventSelector.h"
#include "jx/util/ILogRecorder.h"
#include "node/EdgeNode.h"
#include "targets/TargetServer.h"
#include "targets/UdpEchoServer.h"
#include "tunnel_client/TunnelClient.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForward.h"
#include "tunnel_client/forward/TcpForwardManager.h"
#include "tunnel_client/forward/UdpForward.h"
#include "tunnel_client/forward/UdpForwardManager.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/service/NodeSelectService.h"
#include "tunnel_client/service/UpstreamBindService.h"

namespace testbed {

using Clock = std::chrono::steady_clock;

// The client's log lines with the moment each was written. Test thread only.
class TimedLog : public jx::util::ILogRecorder {
  public:
    struct Line {
        Clock::time_point at;
        std::string text;
    };
    void info(const jx::core::String& line) override { _add("info ", line); }
    void warn(const jx::core::String& line) override { _add("warn ", line); }
    void error(const jx::core::String& line) override { _add("error ", line); }

    int count(const std::string& text) const {
        int n = 0;
        for (const Line& line : lines) {
            if (line.text.find(text) != std::string::npos)
                ++n;
        }
        return n;
    }
    // The first line after `from` that contains text.
    const Line* firstAfter(Clock::time_point from, const std::string& text) const {
        for (const Line& line : lines) {
            if (line.at >= from && line.text.find(text) != std::string::npos)
                return &line;
        }
        return nullptr;
    }
    std::string dump() const {
        std::string out;
        for (const Line& line : lines)
            out += line.text + "\n";
        return out;
    }
    std::vector<Line> lines;

  private:
    void _add(const char* level, const jx::core::String& line) {
        lines.push_back(Line{Clock::now(), level + line.utf8()});
    }
};

inline int countEntries(const char* directory) {
    int n = 0;
    if (DIR* dir = opendir(directory)) {
        while (readdir(dir) != nullptr)
            ++n;
        closedir(dir);
    }
    return n;
}

class ClientTestbed : public ::testing::Test {
  protected:
    static constexpr int64_t kTargetId = 4242;

    void SetUp() override {
        m_fdsBefore = countEntries("/proc/self/fd");
        m_threadsBefore = countEntries("/proc/self/task");
        ASSERT_TRUE(m_echo.start());
        ASSERT_TRUE(m_udpEcho.start());
        char path[] = "/tmp/protect-client-tokens-XXXXXX";
        close(mkstemp(path));
        m_tokens = path;
        std::ofstream(m_tokens) << "client-token\n";
        EdgeNodeConfig config;
        config.nodes = m_nodePorts;
        config.tokensFile = m_tokens;
        config.defaultTarget = Endpoint{"127.0.0.1", m_echo.port()};
        config.defaultUdpTarget = Endpoint{"127.0.0.1", m_udpEcho.port()};
        config.forwardKey = m_keyText;
        if (m_nodeSetup)
            m_nodeSetup(config);
        m_node = std::make_unique<EdgeNode>(config);
        ASSERT_TRUE(m_node->start());
    }
    void TearDown() override {
        stopAll();
        jx::core::Timer::resetTestClock();
    }
    // Ends everything the test started; the client first, so its connections end before the node's.
    void stopAll() {
        m_client.reset();
        if (m_node)
            m_node->stop();
        m_echo.stop();
        m_udpEcho.stop();
        if (!m_tokens.empty())
            std::remove(m_tokens.c_str());
        m_tokens.clear();
    }

    jx::net::SocketAddress nodeAddress(int index) const {
        return jx::net::SocketAddress(jx::net::IpAddress(jx::core::String(m_node->host(index).c_str())),
                                      m_node->port(index));
    }
    void startClient() {
        m_client = std::make_unique<tunnel::TunnelClient>(
            &m_log, &m_selector, tunnel::LoginInfo{"client-token", "1.0.0"}, kTargetId,
            jx::net::IpAddress(0x7F000001u), m_keyText, false);
        for (int i = 0; i < m_node->nodeCount(); ++i) {
            const char* type = i < static_cast<int>(m_nodeTypes.size()) ? m_nodeTypes[i] : "standard";
            ASSERT_TRUE(m_client->addNode(nodeAddress(i), type));
        }
        ASSERT_TRUE(m_client->addTcpForward(0));
        ASSERT_TRUE(m_client->addUdpForward(0));
    }
    uint16_t tcpPort() const {
        return static_cast<uint16_t>(m_client->downstream()->tcpForwardManager()->forwards()[0]->port());
    }
    uint16_t udpPort() const {
        auto* udp = static_cast<tunnel::UdpForwardManager*>(m_client->downstream()->udpForwardManager());
        return static_cast<uint16_t>(udp->forwards()[0]->port());
    }
    // The node the tunnel is bound to, or -1.
    int boundIndex() const {
        const jx::net::SocketAddress& bound = m_client->upstreamBindService()->boundNode();
        for (int i = 0; i < m_node->nodeCount(); ++i) {
            if (nodeAddress(i) == bound)
                return i;
        }
        return -1;
    }
    // One selection run by the node select service alone (the client is not ticked, so its keep service
    // stays out): the index of the winner, -1 when it chose none, -2 when it did not end within 12 s.
    // tookMs, when given, is the time until the pick.
    int selectAlone(int* tookMs = nullptr) {
        tunnel::NodeSelectService* service = m_client->nodeSelectService();
        tunnel::Node* chosen = nullptr;
        bool failed = false;
        const auto began = Clock::now();
        const auto end = began + std::chrono::seconds(12);
        EXPECT_TRUE(service->select(
            m_client->loginInfo(), kTargetId, false, [&](tunnel::Node* n) { chosen = n; },
            [&](const tunnel::Error&) { failed = true; }));
        bool picked = false;
        while (!(chosen != nullptr || failed) || service->isSelecting()) {
            if (Clock::now() > end)
                return -2;
            if (!picked && (chosen != nullptr || failed)) {
                picked = true;
                if (tookMs)
                    *tookMs = static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
            }
            m_selector.runOnce(10);
            service->tick();
        }
        if (!picked && tookMs)
            *tookMs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
        for (int i = 0; i < m_node->nodeCount(); ++i) {
            if (chosen && chosen->address() == nodeAddress(i))
                return i;
        }
        return -1;
    }
    // Runs the client as the worker thread does (a selector cycle, then a tick) until pred holds.
    bool pump(const std::function<bool()>& pred, int timeoutMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (Clock::now() > end)
                return false;
            m_selector.runOnce(10);
            m_client->tick();
        }
        return true;
    }
    bool waitReady(int timeoutMs = 5000) {
        return pump([this] { return m_client->isOpen() && m_client->downstream()->isReady(); }, timeoutMs);
    }

    // Subclasses may change these before SetUp: the nodes (port, latency, address), their types as the
    // client knows them (missing ones are standard), and the forward key both sides use (empty:
    // payloads in clear).
    std::vector<NodePortConfig> m_nodePorts{
        {0, 5, "127.10.0.1"}, {0, 15, "127.11.0.1"}, {0, 25, "127.12.0.1"}};
    std::vector<const char*> m_nodeTypes;
    const char* m_keyText = "";
    // Changes the nodes' configuration before they start (a delay, other targets).
    std::function<void(EdgeNodeConfig&)> m_nodeSetup;
    jx::net::SocketEventSelector m_selector{1000};
    TimedLog m_log;
    TargetServer m_echo{serveEcho};
    UdpEchoServer m_udpEcho;
    std::string m_tokens;
    std::unique_ptr<EdgeNode> m_node;
    std::unique_ptr<tunnel::TunnelClient> m_client;
    int m_fdsBefore = 0;
    int m_threadsBefore = 0;
};

}  // namespace testbed
