// The tunnel launcher: the service's targets become tunnel clients with their nodes and forwards, what
// the launcher logs for each, its ticks and status, and a forwarded connection through a reference node.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LauncherTestSupport.h"
#include "jx/core/Thread.h"
#include "jx/core/Timer.h"
#include "jx/net/SocketEventSelector.h"
#include "jx/net/TcpSocketAccepter.h"
#include "node/EdgeNode.h"
#include "targets/TargetServer.h"
#include "testbed/AppStream.h"
#include "tunnel_client/TunnelClient.h"
#include "tunnel_client/node/NodeManager.h"
#include "tunnel_launcher/TunnelLauncher.h"

namespace {

using jx::core::String;
using launchertest::FakeApiService;
using Strings = std::vector<std::string>;

// SetUp registers this key with the fake service and start() passes the same one to the launcher,
// so the two must stay equal for the launcher to be let in.
const char* const kAccessKey = "launcher-key";

// Hands the launcher the test's fake service, which outlives it.
class BorrowedAccess : public jx::util::IHttpAccess {
  public:
    // The launcher takes its HTTP access as a unique_ptr and destroys it. This thin wrapper is
    // what gets destroyed, while the fake service stays a plain fixture member that can still be
    // queried after the launcher is gone.
    explicit BorrowedAccess(jx::util::IHttpAccess* inner) : m_inner(inner) {}
    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                 int timeoutMs) override {
        return m_inner->request(request, response, https, timeoutMs);
    }

  private:
    jx::util::IHttpAccess* m_inner;  // not owned
};

class TunnelLauncherTest : public ::testing::Test {
  protected:
    void SetUp() override { m_api.acceptAccessKey(kAccessKey); }
    // The launcher goes first, so it never sees the clock jump back. The clock is static state
    // shared by the tests of this process, and an advance left in place would leak into the next
    // one.
    void TearDown() override {
        m_launcher.reset();
        jx::core::Timer::resetTestClock();
    }

    // `items` is the JSON target list. The fake must hold it before the launcher is built, because
    // the constructor already fetches the list and creates the clients: the tests read log lines
    // and clients right after start(), without a tick.
    void start(const std::string& items, bool fastTick = false) {
        m_api.setItems(items.c_str());
        tunnel::ApiSettings api;
        api.apiUrl = jx::net::URL("http://api.test/api");
        tunnel::LaunchSettings launch;
        launch.accessKey = kAccessKey;
        launch.clientVersion = "2.0.1";
        launch.fastTick = fastTick;
        const String path = (m_dir.path() + "/storage/launcher.cfg").c_str();
        m_launcher = std::make_unique<tunnel::TunnelLauncher>(&m_log, &m_selector, path, api, launch,
                                                              std::make_unique<BorrowedAccess>(&m_api));
    }
    // The launcher's own lines (the clients write theirs too).
    Strings launcherLines() const { return m_log.linesWith("[Launcher] "); }
    // Runs the launcher as the wrapper's loop does until pred holds; false after timeoutMs.
    template <typename Pred>
    bool pump(Pred pred, int timeoutMs) {
        // Real time is used on purpose, since tests move the Timer clock by hand. pred is tested
        // before the deadline, so a condition that already holds succeeds without running a cycle.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // The short wait keeps tick() coming regularly even when no socket has anything to
            // report.
            m_selector.runOnce(10);
            m_launcher->tick();
        }
        return true;
    }

    launchertest::TempDir m_dir;
    FakeApiService m_api;
    launchertest::RecordingLog m_log;
    // The launcher keeps pointers to the log, the selector and, through BorrowedAccess, the fake
    // service. It is therefore declared after them, so that it is destroyed before them.
    jx::net::SocketEventSelector m_selector{1000};
    std::unique_ptr<tunnel::TunnelLauncher> m_launcher;
};

std::string portText(int port) {
    return std::to_string(port);
}

TEST_F(TunnelLauncherTest, TargetsBecomeClientsWithTheirNodesAndForwards) {
    const int tcp = launchertest::freePorts(SOCK_STREAM, 3);
    const int udp = launchertest::freePorts(SOCK_DGRAM, 1);
    ASSERT_NE(0, tcp);
    ASSERT_NE(0, udp);
    start(R"([
        {"id": 11,
         "nodes": [{"ip": "10.20.30.40", "port": 443, "type": "bandwidth"},
                   {"ip": "10.20.30.40", "port": 443, "type": "standard"},
                   {"ip": "node.example", "port": 1, "type": "standard"},
                   {"ip": "0.0.0.0", "port": 2, "type": "standard"},
                   "10.0.0.1:80"],
         "forwards": [{"protocol": "TCP", "port": )" +
          portText(tcp) + R"(, "range": 2},
                      {"protocol": "udp", "port": )" +
          portText(udp) + R"(},
                      {"protocol": "sctp", "port": 20000, "range": 5000},
                      {"protocol": "sctp", "port": 30000, "range": -1},
                      {"protocol": "tcp", "port": 40000, "range": -1},
                      {"protocol": "Sctp", "port": 65534, "range": 2},
                      7]},
        "not a target",
        {"id": 12, "client_ip": "not-an-ip", "forwards": [{"protocol": "tcp", "port": 0}]},
        {"id": 13, "client_ip": "127.0.0.3", "nodes": {"ip": "10.0.0.1"},
         "forwards": [{"protocol": "udp", "port": 0}]},
        {"id": 14, "forwards": "tcp"},
        {"id": 15, "client_ip": "0.0.0.0", "forwards": [{"protocol": "tcp", "port": 0}]},
        {"id": 16, "client_ip": "255.255.255.255", "forwards": [{"protocol": "tcp", "port": 0}]},
        {"id": 17, "client_ip": "192.168.1.7", "forwards": [{"protocol": "tcp", "port": 0}]}
    ])");

    Strings expected{"info [Launcher] Client created.",
                     "info [Launcher] Client updated.",
                     "info [Launcher] Target list updated.",
                     "info [Launcher] Node 10.*.*.40:443 added on type bandwidth",
                     "error [Launcher] Failed to add node 10.*.*.40:443",  // the same address again
                     "error [Launcher] Failed to add node 0.*.*.0:1",      // a name is not an address
                     "error [Launcher] Failed to add node 0.*.*.0:2"};
    for (int p = tcp; p <= tcp + 2; ++p)
        expected.push_back("info [Launcher] TCP forward added on 127.0.0.1:" + portText(p));
    expected.push_back("info [Launcher] UDP forward added on 127.0.0.1:" + portText(udp));
    for (int p = 20000; p < 21000; ++p)
        expected.push_back("error [Launcher] Protocol is not supported: 'sctp' on 127.0.0.1:" + portText(p));
    for (int p : {65534, 65535, 65535})
        expected.push_back("error [Launcher] Protocol is not supported: 'sctp' on 127.0.0.1:" + portText(p));
    expected.push_back(
        "info [Launcher] Client-0 has been inited for Target #11 (ClientIP: 127.0.0.1, FastTick:false)");
    expected.push_back(
        "error [Launcher] Client IP is not valid: 'not-an-ip' for Target #12, using 127.0.0.1");
    expected.push_back("info [Launcher] TCP forward added on 127.0.0.1:0");
    expected.push_back(
        "info [Launcher] Client-1 has been inited for Target #12 (ClientIP: 127.0.0.1, FastTick:false)");
    expected.push_back("info [Launcher] UDP forward added on 127.0.0.3:0");
    expected.push_back(
        "info [Launcher] Client-2 has been inited for Target #13 (ClientIP: 127.0.0.3, FastTick:false)");
    // A target without a listening forward is not started.
    expected.push_back("error [Launcher] Target #14 not started: no forward is listening");
    // Addresses beyond loopback would serve the target to the network.
    const std::vector<std::pair<std::string, std::string>> outside{
        {"15", "0.0.0.0"}, {"16", "255.255.255.255"}, {"17", "192.168.1.7"}};
    for (size_t i = 0; i < outside.size(); ++i) {
        expected.push_back("error [Launcher] Client IP is not a loopback address: '" + outside[i].second +
                           "' for Target #" + outside[i].first + ", using 127.0.0.1");
        expected.push_back("info [Launcher] TCP forward added on 127.0.0.1:0");
        expected.push_back("info [Launcher] Client-" + std::to_string(3 + i) +
                           " has been inited for Target #" + outside[i].first +
                           " (ClientIP: 127.0.0.1, FastTick:false)");
    }
    EXPECT_EQ(expected, launcherLines());

    ASSERT_EQ(6u, m_launcher->clients().size());
    const tunnel::TunnelClient& first = *m_launcher->clients()[0];
    EXPECT_EQ(11, first.targetId());
    EXPECT_EQ(String("token-1"), first.loginInfo().clientToken);
    EXPECT_EQ(String("2.0.1"), first.loginInfo().clientVersion);
    EXPECT_EQ(1u, m_launcher->clients()[0]->nodeManager()->nodes().size());
    EXPECT_EQ(jx::net::IpAddress(0x7F000001u), m_launcher->clients()[1]->clientAddress());
    EXPECT_EQ(jx::net::IpAddress(0x7F000003u), m_launcher->clients()[2]->clientAddress());
    for (size_t i = 3; i < 6; ++i)
        EXPECT_EQ(jx::net::IpAddress(0x7F000001u), m_launcher->clients()[i]->clientAddress());
    EXPECT_TRUE(m_launcher->hasClients());
    EXPECT_EQ(6, m_launcher->status().clientCount);
    EXPECT_EQ(0, m_launcher->status().readyCount);
    EXPECT_EQ(String(""), m_launcher->errorText());

    // The forwards listen; destroying the launcher closes them, and says so last.
    EXPECT_FALSE(launchertest::canBind(SOCK_STREAM, tcp + 2));
    EXPECT_FALSE(launchertest::canBind(SOCK_DGRAM, udp));
    m_launcher.reset();
    EXPECT_EQ("info [Launcher] All Clients Removed.", m_log.lines().back());
    EXPECT_TRUE(launchertest::canBind(SOCK_STREAM, tcp + 2));
    EXPECT_TRUE(launchertest::canBind(SOCK_DGRAM, udp));
}

struct CapRow {
    const char* name;
    int targets;
    int nodesPerTarget;  // distinct addresses
    int duplicates;      // then this many repeats of the first node's address, in each target
    size_t clients;      // clients created
    size_t nodesOfLast;  // nodes the last client holds
    Strings skipLines;   // what the launcher says it left out
};

class LauncherCapTest : public TunnelLauncherTest, public ::testing::WithParamInterface<CapRow> {};

// However many targets and nodes the service lists, the launcher serves at most 64 targets and keeps at
// most 10,000 nodes per target, in list order, and says how many it left out. Nodes it refused for
// another reason do not take a place.
TEST_P(LauncherCapTest, TakesTheFirstTargetsAndNodesAndLogsTheRest) {
    const CapRow& row = GetParam();
    std::string items = "[";
    for (int t = 0; t < row.targets; ++t) {
        items += std::string(t ? "," : "") + R"({"id": )" + std::to_string(t + 1) + R"(, "nodes": [)";
        for (int n = 0; n < row.duplicates + row.nodesPerTarget; ++n) {
            const int i = n < row.duplicates ? 0 : n - row.duplicates;
            items += std::string(n ? "," : "") + R"({"ip": "10.0.)" + std::to_string(i / 256) + "." +
                     std::to_string(i % 256) + R"(", "port": 443, "type": "standard"})";
        }
        // A target is started only with a listening forward.
        items += R"(], "forwards": [{"protocol": "tcp", "port": 0}]})";
    }
    items += "]";
    start(items);
    ASSERT_EQ(row.clients, m_launcher->clients().size());
    EXPECT_EQ(row.nodesOfLast, m_launcher->clients().back()->nodeManager()->nodes().size());
    EXPECT_EQ(row.skipLines, m_log.linesWith("[Launcher] Too many"));
}

INSTANTIATE_TEST_SUITE_P(
    Caps, LauncherCapTest,
    ::testing::Values(CapRow{"WithinTheCaps", 64, 3, 0, 64, 3, {}},
                      CapRow{"TargetsBeyondTheCap",
                             67,
                             1,
                             0,
                             64,
                             1,
                             {"error [Launcher] Too many targets: 3 skipped (at most 64)"}},
                      CapRow{"NodesAtTheCap", 1, 10000, 0, 1, 10000, {}},
                      CapRow{"NodesBeyondTheCap",
                             2,
                             10002,
                             0,
                             2,
                             10000,
                             {"error [Launcher] Too many nodes for Target #1: 2 skipped (at most 10000)",
                              "error [Launcher] Too many nodes for Target #2: 2 skipped (at most 10000)"}},
                      CapRow{"RefusedNodesTakeNoPlace", 1, 10000, 5, 1, 10000, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ForwardCapRow {
    const char* name;
    // Forward entries of target 1, in order: protocol, how many entries, the port (0: any free one; -1,
    // -2, ...: the first, second, ... of `freeRun` free consecutive ports) and the range of each.
    struct Entries {
        const char* protocol;
        int count;
        int port;
        int range;
    };
    std::vector<Entries> entries;
    int freeRun;
    int tcpAdded;
    int udpAdded;
    int failed;  // "Failed to add forward" lines
    Strings skipLines;
};

void PrintTo(const ForwardCapRow& row, std::ostream* out) {
    *out << row.name;
}

class ForwardCapTest : public TunnelLauncherTest, public ::testing::WithParamInterface<ForwardCapRow> {};

// At most 256 ports of each protocol are tried per target, listening or not, in list order; the rest
// are skipped with one line per protocol, so that a list of thousands neither takes the descriptor table
// nor writes a line per entry.
TEST_P(ForwardCapTest, TriesTheFirstPortsOfEachProtocolAndLogsTheRest) {
    const ForwardCapRow& row = GetParam();
    const int run = row.freeRun > 0 ? launchertest::freePorts(SOCK_STREAM, row.freeRun) : 0;
    ASSERT_TRUE(row.freeRun == 0 || run != 0) << "no " << row.freeRun << " free consecutive ports";
    std::string items = R"([{"id": 1, "forwards": [)";
    bool first = true;
    for (const ForwardCapRow::Entries& entries : row.entries) {
        const std::string entry = std::string(R"({"protocol": ")") + entries.protocol + R"(", "port": )" +
                                  portText(entries.port < 0 ? run - entries.port - 1 : entries.port) +
                                  R"(, "range": )" + std::to_string(entries.range) + "}";
        for (int i = 0; i < entries.count; ++i, first = false)
            items += (first ? "" : ",") + entry;
    }
    items += "]}]";
    start(items);
    ASSERT_EQ(1u, m_launcher->clients().size());
    EXPECT_EQ(static_cast<size_t>(row.tcpAdded), m_log.linesWith("] TCP forward added on").size());
    EXPECT_EQ(static_cast<size_t>(row.udpAdded), m_log.linesWith("] UDP forward added on").size());
    EXPECT_EQ(static_cast<size_t>(row.failed), m_log.linesWith("Failed to add forward").size());
    EXPECT_EQ(row.skipLines, m_log.linesWith("[Launcher] Too many"));
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ForwardCapTest,
    ::testing::Values(
        ForwardCapRow{"AtTheCap", {{"tcp", 256, 0, 0}, {"udp", 256, 0, 0}}, 0, 256, 256, 0, {}},
        ForwardCapRow{"DistinctPortsBeyondTheCap",
                      {{"tcp", 300, 0, 0}, {"udp", 260, 0, 0}},
                      0,
                      256,
                      256,
                      0,
                      {"error [Launcher] Too many TCP forwards for Target #1: 44 skipped (at most 256)",
                       "error [Launcher] Too many UDP forwards for Target #1: 4 skipped (at most 256)"}},
        ForwardCapRow{"ARangeIsCutAtTheCap",
                      // 250 tries of one port, then 6 ports of the range: 7 listen, 249 repeats fail.
                      {{"tcp", 250, -7, 0}, {"tcp", 1, -1, 9}, {"udp", 1, 0, 0}},
                      7,
                      7,
                      1,
                      249,
                      {"error [Launcher] Too many TCP forwards for Target #1: 4 skipped (at most 256)"}},
        ForwardCapRow{"OnePortRepeated",
                      {{"tcp", 20000, -1, 0}},
                      1,
                      1,
                      0,
                      255,
                      {"error [Launcher] Too many TCP forwards for Target #1: 19744 skipped (at most 256)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelLauncherTest, WithoutTargetsThereAreNoClientsAndTheAccountErrorIsKept) {
    m_api.setItems("[]");
    start("[]");
    EXPECT_FALSE(m_launcher->hasClients());
    EXPECT_EQ(String("Target list is empty"), m_launcher->errorText());
    EXPECT_EQ(0, m_launcher->status().clientCount);

    // Ticks of a launcher without clients do nothing, not even the keep-alive.
    jx::core::Timer::advanceTestClock(tunnel::AccountService::kKeepAliveMs);
    // A full keep-alive period has passed on the test clock, so a launcher with clients would send
    // client.get on this tick.
    m_launcher->tick();
    m_launcher.reset();
    // Counted after the launcher is gone, so a request sent during its destruction would be
    // noticed too.
    EXPECT_EQ(0, m_api.count("client.get"));
    EXPECT_EQ("info [Launcher] All Clients Removed.", m_log.lines().back());
}

// Every port of every target is taken by another program: nothing would be served, and the start says
// which ports failed instead of reporting success.
TEST_F(TunnelLauncherTest, WithoutAnyListeningForwardThereAreNoClientsAndTheFailedPortsAreNamed) {
    const int tcp = launchertest::freePorts(SOCK_STREAM, 10);
    ASSERT_NE(0, tcp);
    std::vector<int> taken;
    for (int p = tcp; p < tcp + 10; ++p) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(p));
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
        ASSERT_EQ(0, ::listen(fd, 1));
        taken.push_back(fd);
    }
    start(R"([{"id": 1, "forwards": [{"protocol": "tcp", "port": )" + portText(tcp) + R"(, "range": 8}]},
              {"id": 2, "client_ip": "127.0.0.1", "forwards": [{"protocol": "tcp", "port": )" +
          portText(tcp + 9) + R"(}]},
              {"id": 3}])");
    for (int fd : taken)
        ::close(fd);

    EXPECT_FALSE(m_launcher->hasClients());
    EXPECT_EQ(0, m_launcher->status().clientCount);
    std::string named;
    for (int p = tcp; p < tcp + 8; ++p)
        named += (p == tcp ? "" : ", ") + ("127.0.0.1:" + portText(p)) + "/tcp";
    EXPECT_EQ("No forward could listen on " + named + " and 2 more", m_launcher->errorText().utf8());
    const Strings lines = launcherLines();
    EXPECT_EQ("error [Launcher] Target #3 not started: no forward is listening", lines[lines.size() - 2]);
    EXPECT_EQ("error [Launcher] " + m_launcher->errorText().utf8(), lines.back());
}

// The clients' first selections may start at once: the start waits for nothing once they exist (here
// the service answers from memory, so anything near a second would be a wait of the launcher's own).
TEST_F(TunnelLauncherTest, StartReturnsOnceTheClientsExistAndTicksKeepTheSessionAlive) {
    const auto before = std::chrono::steady_clock::now();
    start(R"([{"id": 5, "client_ip": "127.0.0.1", "forwards": [{"protocol": "udp", "port": 0}]}])", true);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
    EXPECT_EQ(launcherLines().back(),
              "info [Launcher] Client-0 has been inited for Target #5 (ClientIP: 127.0.0.1, FastTick:true)");

    jx::core::Timer::advanceTestClock(tunnel::AccountService::kKeepAliveMs);
    m_launcher->tick();
    EXPECT_TRUE(m_api.waitForCount("client.get", 1, 5000));
}

// The launcher against a reference edge node that carries the tunnel to an echo target.
TEST_F(TunnelLauncherTest, AForwardedConnectionReachesTheTargetThroughTheNode) {
    // The parts start from the far end, because each needs the port of the one before: the node is
    // given the echo port, and the launcher is given the node's port.
    testbed::TargetServer echo{testbed::serveEcho};
    ASSERT_TRUE(echo.start());
    const std::string tokens = m_dir.path() + "/tokens";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the node starts. The token is the one the fake service gives to the first
    // client.
    std::ofstream(tokens) << "token-1\n";
    testbed::EdgeNodeConfig config;
    config.nodes = {{0, 5}};
    config.tokensFile = tokens;
    config.defaultTarget = testbed::Endpoint{"127.0.0.1", echo.port()};
    testbed::EdgeNode node(config);
    ASSERT_TRUE(node.start());
    const int forward = launchertest::freePorts(SOCK_STREAM, 1);
    ASSERT_NE(0, forward);

    start(R"([{"id": 4242,
               "nodes": [{"ip": "127.0.0.1", "port": )" +
          portText(node.port(0)) + R"(, "type": "standard"}],
               "forwards": [{"protocol": "tcp", "port": )" +
          portText(forward) + R"(}]}])");
    // Becoming ready takes selector cycles and ticks, which only pump() provides here. If it
    // fails, the last log line is printed as a hint.
    ASSERT_TRUE(pump([this] { return m_launcher->status().readyCount == 1; }, 10000)) << m_log.lines().back();

    {
        testbed::AppStream app(static_cast<uint16_t>(forward), 65536);
        ASSERT_TRUE(app.connected());
        // The tunnel's sockets are served by this thread, so it has to keep pumping until the
        // stream is done; joining first would wait for data that nobody carries.
        ASSERT_TRUE(pump([&app] { return app.finished(); }, 10000));
        app.join();
        EXPECT_EQ(65536u, app.received());
        // Equal digests show that the bytes came back unchanged, which the length alone wouldn't.
        EXPECT_EQ(app.sentDigest(), app.receivedDigest());
    }
    // Stopped in the reverse order of starting, so no part loses the peer it depends on while it
    // still runs.
    m_launcher.reset();
    node.stop();
    echo.stop();
}

// The descriptors this process has open.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

using LongNodeListTest = TunnelLauncherTest;

// 10,000 nodes in one target, the only good one, a reference node, listed last: the tunnel opens within
// the wrapper's 12 s start-up wait, and the measurements never hold more than 64 descriptors.
TEST_F(LongNodeListTest, TheGoodNodeListedLastCarriesTheTunnel) {
    // The others take each connection and end it at once, on every loopback address.
    jx::net::TcpSocketAccepter closing(&m_selector, jx::net::SocketAddress(jx::net::IpAddress(0u), 0));
    closing.onAccepted = [](jx::net::Socket*) {};  // a socket left behind is closed
    ASSERT_TRUE(closing.isValid());
    const std::string tokens = m_dir.path() + "/tokens";
    std::ofstream(tokens) << "token-1\n";
    testbed::EdgeNodeConfig config;
    config.nodes = {{0, 5}};
    config.tokensFile = tokens;
    config.defaultTarget = testbed::Endpoint{"127.0.0.1", 9};
    testbed::EdgeNode node(config);
    ASSERT_TRUE(node.start());

    std::string nodes;
    for (int i = 0; i < 9999; ++i) {
        nodes += R"({"ip": "127.1.)" + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                 R"(", "port": )" + portText(closing.localAddress().port()) + R"(, "type": "standard"},)";
    }
    nodes += R"({"ip": "127.0.0.1", "port": )" + portText(node.port(0)) + R"(, "type": "standard"})";
    const int before = openDescriptors();
    start(R"([{"id": 4242, "forwards": [{"protocol": "tcp", "port": 0}], "nodes": [)" + nodes + "]}]");
    int most = 0;
    EXPECT_TRUE(pump(
        [&] {
            most = std::max(most, openDescriptors() - before);
            return m_launcher->status().readyCount == 1;
        },
        12000))
        << m_log.lines().back();
    EXPECT_LE(most, 64);
    m_launcher.reset();
    node.stop();
}

}  // namespace
