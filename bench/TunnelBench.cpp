// protect-bench: the forwarded TCP path against the same work done directly on the target and through a
// chain of two socat relays, all in one run.
//
//   protect-bench [--mib N] [--round-trips N] [--connections N] [--socat PATH] [--paths direct,socat,tunnel]
//                 [--work up,down,rtt,many] [--rounds N] [--forward-key TEXT]
//
// Paths: "direct" (the target itself), "socat x2" (two socat relays in a row), "tunnel" (a local forward
// of the client side, the reference node, the target). Work: one stream upload and download (checked
// once with SHA-256 at the far end, then timed without hashing), small request/response round trips on one
// connection, and many concurrent connections exchanging 16 KiB messages with an echo target.
// With --forward-key the tunnel's data payloads are enciphered with that key at both ends, a path the
// library itself never takes (it always passes the empty key).
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Workload.h"
#include "jx/net/SocketEventSelector.h"
#include "node/EdgeNode.h"
#include "targets/TargetServer.h"
#include "tunnel_client/client/TunnelDataClient.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForward.h"
#include "tunnel_client/forward/TcpForwardManager.h"

namespace {

using bench::concurrent;
using bench::download;
using bench::RoundTrips;
using bench::roundTrips;
using bench::upload;
using testbed::connectTo;

// A port that was free a moment ago, for the socat relays to listen on.
uint16_t freePort() {
    testbed::TargetServer probe([](int) {});
    probe.start();
    uint16_t port = probe.port();
    probe.stop();
    return port;
}

bool waitForListener(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        int fd = connectTo("127.0.0.1", port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Two socat relays in a row in front of a target; the processes are ended with the object.
class SocatChain {
  public:
    SocatChain(const std::string& socat, uint16_t target) {
        uint16_t inner = freePort();
        m_port = freePort();
        _spawn(socat, inner, target);
        _spawn(socat, m_port, inner);
        m_ok = waitForListener(inner) && waitForListener(m_port);
    }
    ~SocatChain() {
        for (pid_t pid : m_pids) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    bool ok() const { return m_ok; }
    uint16_t port() const { return m_port; }

  private:
    void _spawn(const std::string& socat, uint16_t listen, uint16_t to) {
        std::string from =
            "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,fork,nodelay,backlog=1024";
        std::string dest = "TCP:127.0.0.1:" + std::to_string(to) + ",nodelay";
        pid_t pid = fork();
        if (pid == 0) {
            execlp(socat.c_str(), socat.c_str(), from.c_str(), dest.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0)
            m_pids.push_back(pid);
    }

    std::vector<pid_t> m_pids;
    uint16_t m_port = 0;
    bool m_ok = false;
};

// The client side of the tunnel on its own thread: a ForwardTunnel with one forward per target and a
// TunnelDataClient bound to the reference node.
class TunnelPath {
  public:
    TunnelPath(uint16_t hashTarget, uint16_t echoTarget, const std::string& forwardKey) {
        char path[] = "/tmp/protect-bench-tokens-XXXXXX";
        close(mkstemp(path));
        m_tokens = path;
        std::ofstream(m_tokens) << "bench-token\n";

        m_tunnel = std::make_unique<tunnel::ForwardTunnel>(&m_selector, jx::net::IpAddress(0x7F000001u),
                                                           jx::core::String(forwardKey.c_str()));
        tunnel::TcpForward* hash = m_tunnel->tcpForwardManager()->add(0);
        tunnel::TcpForward* echo = m_tunnel->tcpForwardManager()->add(0);
        if (!hash || !echo)
            return;
        m_hashPort = static_cast<uint16_t>(hash->port());
        m_echoPort = static_cast<uint16_t>(echo->port());

        testbed::EdgeNodeConfig config;
        config.nodes = {{0, 0}};
        config.tokensFile = m_tokens;
        config.forwards[m_hashPort] = {"127.0.0.1", hashTarget};
        config.forwards[m_echoPort] = {"127.0.0.1", echoTarget};
        config.forwardKey = forwardKey;
        if (const char* w = std::getenv("PROTECT_BENCH_NODE_WINDOW"))
            config.firstWindow = std::atoi(w);
        m_node = std::make_unique<testbed::EdgeNode>(config);
        if (!m_node->start())
            return;
        m_thread = std::thread([this] { _run(); });
        for (int i = 0; i < 500 && !m_ready; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~TunnelPath() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_node)
            m_node->stop();
        std::remove(m_tokens.c_str());
    }
    bool ok() const { return m_ready; }
    uint16_t hashPort() const { return m_hashPort; }
    uint16_t echoPort() const { return m_echoPort; }

  private:
    // Selector thread: everything of the client side lives and dies here.
    void _run() {
        pthread_setname_np(pthread_self(), "tunnel-client");
        jx::net::SocketAddress node(jx::net::IpAddress(0x7F000001u), m_node->port(0));
        tunnel::LoginInfo login{jx::core::String("bench-token"), jx::core::String("1.0")};
        auto client = std::make_unique<tunnel::TunnelDataClient>(&m_selector, node, login, 1, false);
        client->onOpened = [this, &client](const tunnel::TunnelInfo& info) {
            m_tunnel->open(info.tunnelId);
            m_tunnel->sendBackups(client.get());
            m_tunnel->setUpstream(client.get());
            client->setDownstream(m_tunnel.get());
            m_ready = true;
        };
        while (!m_stop) {
            m_selector.runOnce(5);
            m_tunnel->tick();
            client->tick();
        }
        m_tunnel->setUpstream(nullptr);
        client->setDownstream(nullptr);
        client.reset();
        m_tunnel.reset();
    }

    std::string m_tokens;
    jx::net::SocketEventSelector m_selector{100};
    std::unique_ptr<tunnel::ForwardTunnel> m_tunnel;
    std::unique_ptr<testbed::EdgeNode> m_node;
    uint16_t m_hashPort = 0;
    uint16_t m_echoPort = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
};

// Whether a path (its name's first word) is in the comma-separated list; an empty list selects all.
bool selected(const std::string& list, const std::string& name) {
    if (list.empty())
        return true;
    std::string word = name.substr(0, name.find(' '));
    return ("," + list + ",").find("," + word + ",") != std::string::npos;
}

std::string cell(double v, const char* unit) {
    char buf[64];
    if (v < 0)
        return "FAILED";
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return buf;
}

std::string ratio(double a, double b) {
    char buf[32];
    if (a <= 0 || b <= 0)
        return "-";
    std::snprintf(buf, sizeof buf, "%.2f", a / b);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 128;
    int trips = 2000;
    int connections = 200;
    int rounds = 3;
    std::string socat = "socat";
    std::string forwardKey;  // empty: payloads in clear, as the library sends them
    std::string only;        // comma-separated path names to run; all when empty
    std::string work;        // comma-separated: up,down,rtt,many; all when empty
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--mib")
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (arg == "--round-trips")
            trips = std::atoi(argv[i + 1]);
        else if (arg == "--connections")
            connections = std::atoi(argv[i + 1]);
        else if (arg == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--work")
            work = argv[i + 1];
        else if (arg == "--paths")
            only = argv[i + 1];
        else if (arg == "--forward-key")
            forwardKey = argv[i + 1];
        else if (arg == "--socat")
            socat = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);

    testbed::TargetServer hash(testbed::serveHash);
    testbed::TargetServer echo(testbed::serveEcho);
    if (!hash.start() || !echo.start()) {
        std::fprintf(stderr, "cannot start the targets\n");
        return 1;
    }
    SocatChain socatHash(socat, hash.port());
    SocatChain socatEcho(socat, echo.port());
    if (!socatHash.ok() || !socatEcho.ok()) {
        std::fprintf(stderr, "cannot start the socat relays (%s)\n", socat.c_str());
        return 1;
    }
    TunnelPath tunnelPath(hash.port(), echo.port(), forwardKey);
    if (!tunnelPath.ok()) {
        std::fprintf(stderr, "the tunnel did not open\n");
        return 1;
    }

    struct Path {
        const char* name;
        uint16_t hashPort;
        uint16_t echoPort;
        double up = -1, down = -1, many = -1;
        RoundTrips rtt;
        bool checked = false;
        bool ran = false;
    };
    Path paths[] = {{"direct", hash.port(), echo.port(), -1, -1, -1, {}, false, false},
                    {"socat x2", socatHash.port(), socatEcho.port(), -1, -1, -1, {}, false, false},
                    {"tunnel", tunnelPath.hashPort(), tunnelPath.echoPort(), -1, -1, -1, {}, false, false}};
    const uint64_t bytes = mib << 20;
    const int messages = 64;
    for (Path& p : paths) {
        if (!selected(only, p.name))
            continue;
        p.ran = true;
        // Correctness first (SHA-256 both ways); the timed runs below do not hash.
        p.checked = upload(p.hashPort, 16 << 20, true) > 0 && download(p.hashPort, 16 << 20, true) > 0;
    }
    // The machine may be shared: every measurement runs `rounds` times with the paths taking turns, and
    // the median counts, so a burst of outside load hits one sample rather than one path.
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return -1.0;
        std::sort(v.begin(), v.end());
        return v[0] < 0 ? -1.0 : v[v.size() / 2];
    };
    auto measure = [&](const char* what, const std::function<double(const Path&)>& run,
                       const std::function<void(Path&, double)>& store) {
        if (!selected(work, what))
            return;
        std::vector<double> samples[3];
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < 3; ++i) {
                if (paths[i].ran)
                    samples[i].push_back(run(paths[i]));
            }
        }
        for (int i = 0; i < 3; ++i)
            store(paths[i], median(samples[i]));
    };
    measure(
        "up", [&](const Path& p) { return upload(p.hashPort, bytes, false); },
        [](Path& p, double v) { p.up = v; });
    measure(
        "down", [&](const Path& p) { return download(p.hashPort, bytes, false); },
        [](Path& p, double v) { p.down = v; });
    if (selected(work, "rtt")) {
        std::vector<RoundTrips> samples[3];
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < 3; ++i) {
                if (paths[i].ran)
                    samples[i].push_back(roundTrips(paths[i].echoPort, trips));
            }
        }
        for (int i = 0; i < 3; ++i) {
            auto& s = samples[i];
            if (s.empty())
                continue;
            // The round with the median mean, reported whole.
            std::sort(s.begin(), s.end(),
                      [](const RoundTrips& a, const RoundTrips& b) { return a.meanUs < b.meanUs; });
            paths[i].rtt = s[0].meanUs < 0 ? RoundTrips{} : s[s.size() / 2];
        }
    }
    measure(
        "many", [&](const Path& p) { return concurrent(p.echoPort, connections, messages); },
        [](Path& p, double v) { p.many = v; });

    std::printf(
        "\nOne stream of %llu MiB each way, %d round trips of 64 bytes, %d connections x %d x 16 KiB "
        "echoed; median of %d rounds; tunnel payloads %s\n\n",
        static_cast<unsigned long long>(mib), trips, connections, messages, rounds,
        forwardKey.empty() ? "in clear" : "enciphered with the forward key");
    std::printf("%-10s %14s %14s %12s %12s %12s %16s %9s\n", "path", "upload", "download", "rtt mean",
                "rtt p50", "rtt p99", "concurrent", "sha-256");
    for (const Path& p : paths) {
        if (!p.ran)
            continue;
        std::printf("%-10s %14s %14s %12s %12s %12s %16s %9s\n", p.name, cell(p.up, "MB/s").c_str(),
                    cell(p.down, "MB/s").c_str(), cell(p.rtt.meanUs, "us").c_str(),
                    cell(p.rtt.p50Us, "us").c_str(), cell(p.rtt.p99Us, "us").c_str(),
                    cell(p.many, "MB/s").c_str(), p.checked ? "ok" : "FAILED");
    }
    const Path& direct = paths[0];
    const Path& relay = paths[1];
    const Path& tun = paths[2];
    std::printf(
        "\nRatios (throughput: tunnel / other, higher is better; round trip: tunnel / other, lower is "
        "better)\n");
    std::printf("%-22s %10s %10s %10s %12s\n", "", "upload", "download", "rtt mean", "concurrent");
    std::printf("%-22s %10s %10s %10s %12s\n", "tunnel vs socat x2", ratio(tun.up, relay.up).c_str(),
                ratio(tun.down, relay.down).c_str(), ratio(tun.rtt.meanUs, relay.rtt.meanUs).c_str(),
                ratio(tun.many, relay.many).c_str());
    std::printf("%-22s %10s %10s %10s %12s\n", "tunnel vs direct", ratio(tun.up, direct.up).c_str(),
                ratio(tun.down, direct.down).c_str(), ratio(tun.rtt.meanUs, direct.rtt.meanUs).c_str(),
                ratio(tun.many, direct.many).c_str());
    std::printf("%-22s %10s %10s %10s %12s\n", "socat x2 vs direct", ratio(relay.up, direct.up).c_str(),
                ratio(relay.down, direct.down).c_str(), ratio(relay.rtt.meanUs, direct.rtt.meanUs).c_str(),
                ratio(relay.many, direct.many).c_str());
    bool failed = false;
    for (const Path& p : paths)
        failed =
            failed || (p.ran && (!p.checked || p.up < 0 || p.down < 0 || p.rtt.meanUs < 0 || p.many < 0));
    return failed ? 1 : 0;
}
