// protect-wan-bench: the library on one host and the service on another, joined by an emulated
// wide-area link whose delay, loss and rate change between settings. It runs on the client host (a
// network namespace scripts/bench --wan makes) with the API server on that host's loopback, protect-host
// beside it, and the nodes and targets started on the service host through `ip netns exec`. Per link
// setting and congestion control it compares the paths to the same targets across the same link: direct
// TCP on a fresh connection per stream (cold) and on connections kept open for the rounds (warm), OpenSSH's
// `ssh -L` (an sshd the script runs on the service host) and the tunnel, with the tunnel's first transfer
// after a start beside them. Every measured stream is checked with SHA-256.
//
//   protect-wan-bench --service-netns NAME --service-address ADDR --client-address ADDR --accounts FILE
//                     --wirefilter SOCKET --ssh-key FILE [--ssh-port N] [--device NAME] [--links LIST]
//                     [--congestion LIST] [--mib N] [--switch-mib N] [--round-trips N] [--rounds N]
//                     [--loss-rounds N] [--changed NAME=VALUE,...] [--bin DIR] [--json FILE]
//
// LIST holds link settings separated by commas, each RTT[+JITTER][/LOSS%][@MBIT]: the round trip added
// in ms, a uniform jitter each way in ms, the loss each way in percent and the rate each way in Mbit/s
// ("0,20,50,100,50/1%,50@20", the default). --congestion names the congestion controls, each measured
// on every link setting ("bbr,cubic"); --rounds is the rounds per setting (3), --loss-rounds on a lossy
// one (7). --device is the hosts' interface on the link (wan0). --changed names the kernel settings the
// script set in its namespaces, so the report can say so.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "ProcessStats.h"
#include "ProductTestbed.h"
#include "WanFigures.h"
#include "WanLink.h"
#include "WanReport.h"
#include "Workload.h"
#include "targets/TargetServer.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// The ssh -L ports on the client host's loopback (the namespace is the benchmark's own, so fixed
// ports collide with nobody).
constexpr uint16_t kSshHashForward = 18190;
constexpr uint16_t kSshEchoForward = 18191;
constexpr int kSshReadyMs = 15000;
constexpr int kStreams = 8;
// What each warm connection moves both ways before the first round.
constexpr uint64_t kWarmUpMib = 1;
// On a lossy link a stream lasts about this long on the warm direct connection (a probe's rate says how
// long), so that a congestion control that the loss slows a hundredfold (cubic at 1%) still finishes its
// rounds in minutes; never more than the setting's stream.
constexpr double kLossStreamSeconds = 1.5;
constexpr uint64_t kProbeMib = 2;
// A rate-limited link gets streams of about this many seconds at its rate.
constexpr double kRateStreamSeconds = 3.5;

// What the kernel does with TCP over a long link, read on both hosts for the report.
const char* const kSysctls[] = {"net.ipv4.tcp_congestion_control",
                                "net.ipv4.tcp_rmem",
                                "net.ipv4.tcp_wmem",
                                "net.core.rmem_max",
                                "net.core.wmem_max",
                                "net.ipv4.tcp_allowed_congestion_control",
                                "net.ipv4.tcp_no_metrics_save",
                                "net.ipv4.tcp_slow_start_after_idle",
                                "net.ipv4.tcp_window_scaling"};

struct Options {
    WanSettings settings;
    std::string bin;
    std::string netns;
    std::string address;
    std::string clientAddress;
    std::string device = "wan0";
    std::string accounts;
    std::string wirefilter;
    std::string sshKey;
    int sshPort = 2222;
    std::vector<std::string> changed;
    std::string json;
};

enum class PathKind { DirectCold, DirectWarm, Ssh, Tunnel };

// A path as the workload meets it: the hash and echo ports, and the host they are on ("" for loopback).
struct Path {
    PathKind kind;
    std::string host;
    uint16_t hashPort;
    uint16_t echoPort;
};

constexpr Transfer kTransfers[] = {Transfer::Down, Transfer::Up, Transfer::EightDown};

// RTT[+JITTER][/LOSS%][@MBIT]; false when the text does not fit.
bool parseLink(const std::string& text, LinkSetting& out) {
    out = LinkSetting{};
    out.label = text;
    const char* p = text.c_str();
    char* end = nullptr;
    out.roundTripMs = static_cast<int>(std::strtol(p, &end, 10));
    if (end == p || out.roundTripMs < 0)
        return false;
    for (p = end; *p;) {
        const char kind = *p++;
        const double value = std::strtod(p, &end);
        if (end == p || value < 0)
            return false;
        p = end;
        if (kind == '+')
            out.jitterMs = static_cast<int>(value);
        else if (kind == '/' && *p == '%')
            out.lossPercent = value, ++p;
        else if (kind == '@')
            out.rateMbit = value;
        else
            return false;
    }
    return true;
}

bool parseOptions(int argc, char** argv, Options& o) {
    o.bin = ownDirectory();
    WanSettings& s = o.settings;
    std::string links = "0,20,50,100,50/1%,50@20";
    const auto take = [&](const std::string& arg, const std::string& value, long number) {
        if (arg == "--service-netns")
            o.netns = value;
        else if (arg == "--service-address")
            o.address = value;
        else if (arg == "--client-address")
            o.clientAddress = value;
        else if (arg == "--device")
            o.device = value;
        else if (arg == "--accounts")
            o.accounts = value;
        else if (arg == "--wirefilter")
            o.wirefilter = value;
        else if (arg == "--ssh-key")
            o.sshKey = value;
        else if (arg == "--ssh-port")
            o.sshPort = static_cast<int>(number);
        else if (arg == "--links")
            links = value;
        else if (arg == "--mib")
            s.mib = static_cast<uint64_t>(std::max(1L, number));
        else if (arg == "--switch-mib")
            s.switchMib = static_cast<uint64_t>(std::max(4L, number));
        else if (arg == "--round-trips")
            s.roundTrips = std::max(10, static_cast<int>(number));
        else if (arg == "--rounds")
            s.rounds = std::max(1, static_cast<int>(number));
        else if (arg == "--loss-rounds")
            s.lossRounds = std::max(1, static_cast<int>(number));
        else if (arg == "--congestion")
            s.congestion = split(value, ',');
        else if (arg == "--changed")
            o.changed = split(value, ',');
        else if (arg == "--bin")
            o.bin = value;
        else if (arg == "--json")
            o.json = value;
        else
            return false;
        return true;
    };
    if (!parseOptionPairs("protect-wan-bench", argc, argv, take))
        return false;
    for (const std::string& text : split(links, ',')) {
        LinkSetting link;
        if (!parseLink(text, link)) {
            std::fprintf(stderr,
                         "protect-wan-bench: a link setting is RTT[+JITTER][/LOSS%%][@MBIT], not %s\n",
                         text.c_str());
            return false;
        }
        link.streamMib = s.mib;
        if (link.rateMbit > 0) {
            const double atRate = link.rateMbit * 1e6 / 8 * kRateStreamSeconds / (1 << 20);
            link.streamMib = std::min<uint64_t>(s.mib, std::max<uint64_t>(1, static_cast<uint64_t>(atRate)));
        }
        s.links.push_back(link);
    }
    if (o.netns.empty() || o.address.empty() || o.clientAddress.empty() || o.accounts.empty() ||
        o.wirefilter.empty() || o.sshKey.empty() || s.links.empty() || s.congestion.empty()) {
        std::fprintf(stderr,
                     "protect-wan-bench: --service-netns, --service-address, --client-address, --accounts, "
                     "--wirefilter and --ssh-key are needed (scripts/bench --wan gives them)\n");
        return false;
    }
    return true;
}

void progress(const std::string& what) {
    std::fprintf(stderr, "[wan] %s\n", what.c_str());
}

std::string sysctlPath(const std::string& name) {
    std::string path = "/proc/sys/" + name;
    std::replace(path.begin() + 10, path.end(), '.', '/');
    return path;
}

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\t', ' ');
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::vector<std::string> serviceLauncher(const Options& o) {
    return {"/usr/bin/env", "ip", "netns", "exec", o.netns};
}

// The settings above on this host from /proc, on the service host by `cat` run there.
void readKernel(const Options& o, WanFigures& f) {
    std::vector<std::string> argv = serviceLauncher(o);
    argv.push_back("/bin/cat");
    for (const char* name : kSysctls)
        argv.push_back(sysctlPath(name));
    ChildProcess service("cat", argv, true);
    for (const char* name : kSysctls) {
        std::ifstream in(sysctlPath(name));
        std::string here((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string there = service.started() ? oneLine(service.waitForLine("", 5000)) : "";
        f.kernel.push_back({name, {here.empty() ? "?" : oneLine(here), there.empty() ? "?" : there}});
    }
}

// `ssh -L` from this host's loopback to the targets on the service host, through the script's sshd.
std::unique_ptr<ChildProcess> startSsh(const Options& o, std::string& reason) {
    const auto forward = [](uint16_t local, uint16_t target) {
        return "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(target);
    };
    auto ssh = std::make_unique<ChildProcess>(
        "ssh",
        std::vector<std::string>{"/usr/bin/ssh",
                                 "-N",
                                 "-T",
                                 "-i",
                                 o.sshKey,
                                 "-p",
                                 std::to_string(o.sshPort),
                                 "-o",
                                 "BatchMode=yes",
                                 "-o",
                                 "IdentitiesOnly=yes",
                                 "-o",
                                 "StrictHostKeyChecking=no",
                                 "-o",
                                 "UserKnownHostsFile=/dev/null",
                                 "-c",
                                 "aes128-gcm@openssh.com",
                                 "-o",
                                 "Compression=no",
                                 "-o",
                                 "ExitOnForwardFailure=yes",
                                 "-o",
                                 "LogLevel=ERROR",
                                 "-L",
                                 forward(kSshHashForward, ProductTestbed::kHashTarget),
                                 "-L",
                                 forward(kSshEchoForward, ProductTestbed::kEchoTarget),
                                 "root@" + o.address},
        false);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSshReadyMs);
    while (ssh->started() && Clock::now() < deadline) {
        const int fd = testbed::connectTo("127.0.0.1", kSshEchoForward);
        if (fd >= 0) {
            close(fd);
            return ssh;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason = "ssh -L did not listen within " + std::to_string(kSshReadyMs / 1000) + " s";
    return nullptr;
}

// The connections direct warm reuses, to the hash target on the service host: opened before the first
// round, so every round meets them warm. The first one also carries the single streams.
class WarmConnections {
  public:
    WarmConnections() = default;
    ~WarmConnections() {
        for (int fd : m_fds)
            close(fd);
    }
    WarmConnections(const WarmConnections&) = delete;
    WarmConnections& operator=(const WarmConnections&) = delete;

    // Opens them and warms them all at once with a checked transfer each way; false when one failed.
    bool open(const std::string& host) {
        TargetHost there(host);
        for (int i = 0; i < kStreams; ++i) {
            const int fd = connectBounded(ProductTestbed::kHashTarget);
            if (fd < 0)
                return false;
            m_fds.push_back(fd);
        }
        std::vector<int> ok(m_fds.size(), 0);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < m_fds.size(); ++i) {
            threads.emplace_back([&, i] {
                ok[i] = downloadOn(m_fds[i], kWarmUpMib << 20, true) > 0 &&
                        uploadOn(m_fds[i], kWarmUpMib << 20, true) > 0;
            });
        }
        for (auto& t : threads)
            t.join();
        return std::find(ok.begin(), ok.end(), 0) == ok.end();
    }
    const std::vector<int>& fds() const { return m_fds; }

  private:
    std::vector<int> m_fds;
};

// kStreams checked downloads at once: all bytes over the time of the last, each on a connection of its
// own (from its connect) or on one of the warm ones.
double eightStreams(const Path& p, uint64_t bytesEach, const WarmConnections* warm) {
    std::vector<double> results(kStreams, -1);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < kStreams; ++i) {
        threads.emplace_back([&, i] {
            results[i] =
                warm ? downloadOn(warm->fds()[i], bytesEach, true) : download(p.hashPort, bytesEach, true);
        });
    }
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (*std::min_element(results.begin(), results.end()) < 0)
        return -1;
    return static_cast<double>(bytesEach) * kStreams / seconds / 1e6;
}

// One checked transfer on a path; MB/s, negative when it failed or its SHA-256 was wrong.
double transferOnce(const Path& p, Transfer transfer, uint64_t bytes, const WarmConnections* warm) {
    std::unique_ptr<TargetHost> host = p.host.empty() ? nullptr : std::make_unique<TargetHost>(p.host);
    switch (transfer) {
        case Transfer::Down:
            return warm ? downloadOn(warm->fds()[0], bytes, true) : download(p.hashPort, bytes, true);
        case Transfer::Up:
            return warm ? uploadOn(warm->fds()[0], bytes, true) : upload(p.hashPort, bytes, true);
        case Transfer::EightDown:
            return eightStreams(p, std::max<uint64_t>(bytes / kStreams, 1 << 20), warm);
    }
    return -1;
}

Spread spreadOf(const std::vector<double>& samples) {
    Spread out;
    out.samples = static_cast<int>(samples.size());
    out.median = median(samples);
    if (out.median >= 0) {
        out.low = *std::min_element(samples.begin(), samples.end());
        out.high = *std::max_element(samples.begin(), samples.end());
    }
    return out;
}

// Every path in every round, the order turning by one each round so that no path always follows the
// same one; the rows' medians and spreads.
void measurePaths(const std::vector<Path>& paths, uint64_t bytes, int rounds, const WarmConnections& warm,
                  WanLinkFigures& out) {
    std::vector<std::vector<std::vector<double>>> samples(
        paths.size(), std::vector<std::vector<double>>(std::size(kTransfers)));
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < paths.size(); ++k) {
            const size_t i = (static_cast<size_t>(r) + k) % paths.size();
            const WarmConnections* reused = paths[i].kind == PathKind::DirectWarm ? &warm : nullptr;
            for (size_t t = 0; t < std::size(kTransfers); ++t)
                samples[i][t].push_back(transferOnce(paths[i], kTransfers[t], bytes, reused));
        }
    }
    out.checked = true;
    for (size_t t = 0; t < std::size(kTransfers); ++t) {
        WanRowFigures& row = out.rows[t];
        for (size_t i = 0; i < paths.size(); ++i) {
            const Spread spread = spreadOf(samples[i][t]);
            out.checked = out.checked && spread.median > 0;
            switch (paths[i].kind) {
                case PathKind::DirectCold:
                    row.directCold = spread;
                    break;
                case PathKind::DirectWarm:
                    row.directWarm = spread;
                    break;
                case PathKind::Ssh:
                    row.ssh = spread;
                    break;
                case PathKind::Tunnel:
                    row.tunnel = spread;
                    break;
            }
        }
    }
}

bool runCommand(const std::string& command, std::string& reason) {
    if (std::system(command.c_str()) == 0)
        return true;
    reason = "failed: " + command;
    return false;
}

// Every connection across the link, whoever makes it (the library, the node, ssh, sshd, the targets),
// takes its congestion control from the route between the hosts: a namespace may default only to the
// algorithms the machine allows every user (cubic is often not among them), a route may name any.
bool routeCongestion(const Options& o, const std::string& congestion, std::string& reason) {
    const auto route = [&](const std::string& to) {
        return "ip route replace " + to + "/32 dev " + o.device + " congctl " + congestion;
    };
    return runCommand(route(o.address), reason) &&
           runCommand("ip netns exec " + o.netns + " " + route(o.clientAddress), reason);
}

// The congestion controls `ss` shows on the connections from `command`'s output, with their counts.
std::string congestionSeen(const std::string& command) {
    std::ifstream in("/proc/sys/net/ipv4/tcp_available_congestion_control");
    std::vector<std::string> known;
    for (std::string name; in >> name;)
        known.push_back(name);
    std::vector<std::pair<std::string, int>> seen;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "?";
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            if (std::find(known.begin(), known.end(), word) == known.end())
                continue;
            auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == word; });
            if (it == seen.end())
                seen.emplace_back(word, 1);
            else
                ++it->second;
        }
    }
    pclose(pipe);
    std::string text;
    for (const auto& [name, count] : seen)
        text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
    return text.empty() ? "none" : text;
}

bool fail(const std::string& reason) {
    std::fprintf(stderr, "protect-wan-bench: %s\n", reason.c_str());
    return false;
}

// One link setting under one congestion control: everything crossing the link starts anew under it.
// The tunnel's first transfer of each direction comes right after a protect_start of its own.
bool measureLink(ProductTestbed& testbed, WanLink& wire, const Options& o, const LinkSetting& link,
                 const std::string& congestion, bool first, WanLinkFigures& out) {
    std::string reason;
    out.link = link;
    out.congestion = congestion;
    out.rounds = link.lossPercent > 0 ? o.settings.lossRounds : o.settings.rounds;
    for (Transfer t : kTransfers) {
        out.rows.emplace_back();
        out.rows.back().transfer = t;
    }
    const std::string name = "link " + link.label + " " + congestion;
    progress(name + ": setting it, starting the nodes, ssh -L and protect-host");
    if (!testbed.stopHost())
        progress("protect-host did not stop cleanly");
    if (!wire.apply(link, reason) || !routeCongestion(o, congestion, reason) ||
        !testbed.restartNodes(0, reason))
        return fail(reason);
    out.linkInfo = wire.describe();
    // Packets of the previous setting still in the emulator's queues.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CongestionChoice choice(congestion);
    WarmConnections warm;
    if (!warm.open(o.address))
        return fail(name + ": the warm direct connections did not open");
    if (link.lossPercent > 0) {
        TargetHost there(o.address);
        const double rate = downloadOn(warm.fds()[0], kProbeMib << 20, true);
        if (rate < 0)
            return fail(name + ": the probe on a warm direct connection failed");
        const double mib = std::floor(rate * 1e6 * kLossStreamSeconds / (1 << 20));
        out.link.streamMib = std::min<uint64_t>(link.streamMib, static_cast<uint64_t>(std::max(1.0, mib)));
    }
    std::unique_ptr<ChildProcess> ssh = startSsh(o, reason);
    if (!ssh || !testbed.startHost(o.bin + "/protect-host", out.startMs, reason))
        return fail(reason);
    const uint64_t bytes = out.link.streamMib << 20;
    progress(name + ": the tunnel's first transfers after a start, streams of " +
             std::to_string(out.link.streamMib) + " MiB");
    out.rows[0].tunnelFirst = download(ProductTestbed::kHashForward, bytes, true);
    double again = -1;
    if (!testbed.stopHost() || !testbed.startHost(o.bin + "/protect-host", again, reason))
        return fail("protect-host did not start again: " + reason);
    out.rows[1].tunnelFirst = upload(ProductTestbed::kHashForward, bytes, true);
    out.seenClient = congestionSeen("ss -Htin dst " + o.address);
    out.seenService = congestionSeen("ip netns exec " + o.netns + " ss -Htin src " + o.address);
    const std::vector<Path> paths = {
        {PathKind::DirectCold, o.address, ProductTestbed::kHashTarget, ProductTestbed::kEchoTarget},
        {PathKind::DirectWarm, o.address, ProductTestbed::kHashTarget, ProductTestbed::kEchoTarget},
        {PathKind::Ssh, "", kSshHashForward, kSshEchoForward},
        {PathKind::Tunnel, "", ProductTestbed::kHashForward, ProductTestbed::kEchoForward},
    };
    progress(name + ": " + std::to_string(out.rounds) + " rounds of checked streams on every path");
    measurePaths(paths, bytes, out.rounds, warm, out);
    if (first) {
        progress(name + ": round trips, and the node switch under a checked download");
        out.latency.measured = true;
        {
            TargetHost there(o.address);
            out.latency.directWarm = roundTrips(ProductTestbed::kEchoTarget, o.settings.roundTrips);
        }
        out.latency.ssh = roundTrips(kSshEchoForward, o.settings.roundTrips);
        out.latency.tunnel = roundTrips(ProductTestbed::kEchoForward, o.settings.roundTrips);
        out.latency.switchOver =
            measureSwitch(testbed, std::min(o.settings.switchMib, std::max<uint64_t>(out.link.streamMib, 4)));
    }
    ssh->stop();
    return testbed.stopHost();
}

int run(const Options& o) {
    WanFigures figures;
    figures.machine = machineLine();
    figures.loadBefore = loadAverage();
    figures.changed = o.changed;
    readKernel(o, figures);
    std::string reason;
    WanLink wire(o.wirefilter);
    ServicePlacement placement;
    placement.launcher = serviceLauncher(o);
    placement.nodeHost = o.address;
    placement.targetHost = "0.0.0.0";  // direct TCP from the client host, the nodes and sshd on loopback
    placement.accounts = o.accounts;
    ProductTestbed testbed(o.bin, placement);
    progress("starting the service and creating the account");
    double firstStartMs = -1;
    if (!wire.open(reason) || !testbed.start(reason) ||
        !testbed.startHost(o.bin + "/protect-host", firstStartMs, reason)) {
        std::fprintf(stderr, "protect-wan-bench: %s\n", reason.c_str());
        return 1;
    }
    const auto began = Clock::now();
    bool ok = true;
    for (const LinkSetting& link : o.settings.links) {
        for (size_t c = 0; c < o.settings.congestion.size(); ++c) {
            figures.links.emplace_back();
            ok =
                measureLink(testbed, wire, o, link, o.settings.congestion[c], c == 0, figures.links.back()) &&
                ok;
        }
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    figures.loadAfter = loadAverage();
    printWanReport(figures, o.settings);
    if (!o.json.empty() && !writeWanJson(figures, o.settings, o.json)) {
        std::fprintf(stderr, "protect-wan-bench: cannot write %s\n", o.json.c_str());
        return 1;
    }
    return ok && allWanMeasured(figures) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options))
        return 2;
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    return run(options);
}
