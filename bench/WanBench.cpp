// protect-wan-bench: the library on one host and the service on another, joined by an emulated
// wide-area link whose delay, loss and rate change between settings. It runs on the client host (a
// network namespace scripts/bench --wan makes) with the API server on that host's loopback, protect-host
// beside it, and the nodes and targets started on the service host through `ip netns exec`. Per link
// setting it compares three paths to the same targets across the same link: direct TCP, OpenSSH's
// `ssh -L` (an sshd the script runs on the service host) and the tunnel.
//
//   protect-wan-bench --service-netns NAME --service-address ADDR --accounts FILE --wirefilter SOCKET
//                     --ssh-key FILE [--ssh-port N] [--links LIST] [--mib N] [--object-mib N]
//                     [--switch-mib N] [--round-trips N] [--rounds N] [--changed NAME=VALUE,...]
//                     [--bin DIR] [--json FILE]
//
// LIST holds link settings separated by commas, each RTT[+JITTER][/LOSS%][@MBIT]: the round trip added
// in ms, a uniform jitter each way in ms, the loss each way in percent and the rate each way in Mbit/s
// ("0,20,50,100,50/1%,50@20", the default). --changed names the kernel settings the script set in its
// namespaces, so the report can say so.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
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
constexpr int kCheckMib = 4;
constexpr int kStreams = 8;
// A rate-limited link gets streams of about this many seconds at its rate.
constexpr double kRateStreamSeconds = 3.5;

// What the kernel does with TCP over a long link, read on both hosts for the report.
const char* const kSysctls[] = {"net.ipv4.tcp_congestion_control",
                                "net.ipv4.tcp_rmem",
                                "net.ipv4.tcp_wmem",
                                "net.core.rmem_max",
                                "net.core.wmem_max",
                                "net.ipv4.tcp_no_metrics_save",
                                "net.ipv4.tcp_slow_start_after_idle",
                                "net.ipv4.tcp_window_scaling"};

struct Options {
    WanSettings settings;
    std::string bin;
    std::string netns;
    std::string address;
    std::string accounts;
    std::string wirefilter;
    std::string sshKey;
    int sshPort = 2222;
    std::vector<std::string> changed;
    std::string json;
};

// A path as the workload meets it: the hash and echo ports, and the host they are on ("" for loopback).
struct Path {
    const char* name;
    std::string host;
    uint16_t hashPort;
    uint16_t echoPort;
};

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
        else if (arg == "--object-mib")
            s.objectMib = static_cast<uint64_t>(std::max(1L, number));
        else if (arg == "--switch-mib")
            s.switchMib = static_cast<uint64_t>(std::max(4L, number));
        else if (arg == "--round-trips")
            s.roundTrips = std::max(10, static_cast<int>(number));
        else if (arg == "--rounds")
            s.rounds = std::max(1, static_cast<int>(number));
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
    if (o.netns.empty() || o.address.empty() || o.accounts.empty() || o.wirefilter.empty() ||
        o.sshKey.empty() || s.links.empty()) {
        std::fprintf(stderr,
                     "protect-wan-bench: --service-netns, --service-address, --accounts, --wirefilter and "
                     "--ssh-key are needed (scripts/bench --wan gives them)\n");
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

double eightStreams(const Path& p, uint64_t bytesEach) {
    std::vector<double> results(kStreams, -1);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < kStreams; ++i)
        threads.emplace_back([&, i] { results[i] = download(p.hashPort, bytesEach, false); });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (*std::min_element(results.begin(), results.end()) < 0)
        return -1;
    return static_cast<double>(bytesEach) * kStreams / seconds / 1e6;
}

double objectMs(const Path& p, uint64_t bytes) {
    const auto start = Clock::now();
    const double rate = download(p.hashPort, bytes, false);
    return rate < 0 ? -1 : std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void measurePaths(const std::vector<Path>& paths, const LinkSetting& link, const WanSettings& s,
                  std::vector<WanPathFigures>& out) {
    const uint64_t bytes = link.streamMib << 20;
    const uint64_t object = std::min(s.objectMib, link.streamMib) << 20;
    std::vector<std::vector<double>> down(paths.size()), up(paths.size()), many(paths.size()),
        objects(paths.size());
    out.assign(paths.size(), WanPathFigures{});
    for (size_t i = 0; i < paths.size(); ++i) {
        const Path& p = paths[i];
        std::unique_ptr<TargetHost> host = p.host.empty() ? nullptr : std::make_unique<TargetHost>(p.host);
        out[i].name = p.name;
        out[i].checked =
            upload(p.hashPort, kCheckMib << 20, true) > 0 && download(p.hashPort, kCheckMib << 20, true) > 0;
        out[i].rtt = roundTrips(p.echoPort, s.roundTrips);
    }
    for (int r = 0; r < s.rounds; ++r) {
        for (size_t i = 0; i < paths.size(); ++i) {
            const Path& p = paths[i];
            std::unique_ptr<TargetHost> host =
                p.host.empty() ? nullptr : std::make_unique<TargetHost>(p.host);
            down[i].push_back(download(p.hashPort, bytes, false));
            up[i].push_back(upload(p.hashPort, bytes, false));
            objects[i].push_back(objectMs(p, object));
            many[i].push_back(eightStreams(p, std::max<uint64_t>(bytes / kStreams, 1 << 20)));
        }
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        out[i].downMBps = median(down[i]);
        out[i].upMBps = median(up[i]);
        out[i].objectMs = median(objects[i]);
        out[i].streams8MBps = median(many[i]);
    }
}

bool measureLink(ProductTestbed& testbed, WanLink& wire, const Options& o, const LinkSetting& link,
                 WanLinkFigures& out) {
    std::string reason;
    out.link = link;
    progress("link " + link.label + ": setting it, starting the nodes, ssh -L and protect-host");
    if (!testbed.stopHost())
        progress("protect-host did not stop cleanly");
    if (!wire.apply(link, reason) || !testbed.restartNodes(0, reason)) {
        std::fprintf(stderr, "protect-wan-bench: %s\n", reason.c_str());
        return false;
    }
    out.linkInfo = wire.describe();
    // Packets of the previous setting still in the emulator's queues.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::unique_ptr<ChildProcess> ssh = startSsh(o, reason);
    if (!ssh || !testbed.startHost(o.bin + "/protect-host", out.startMs, reason)) {
        std::fprintf(stderr, "protect-wan-bench: %s\n", reason.c_str());
        return false;
    }
    const std::vector<Path> paths = {
        {"direct", o.address, ProductTestbed::kHashTarget, ProductTestbed::kEchoTarget},
        {"ssh -L", "", kSshHashForward, kSshEchoForward},
        {"tunnel", "", ProductTestbed::kHashForward, ProductTestbed::kEchoForward},
    };
    progress("link " + link.label + ": streams, round trips and objects on every path");
    measurePaths(paths, link, o.settings, out.paths);
    progress("link " + link.label + ": node switch under a checked download");
    out.switchOver =
        measureSwitch(testbed, std::min(o.settings.switchMib, std::max<uint64_t>(link.streamMib, 4)));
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
    bool ok = true;
    for (const LinkSetting& link : o.settings.links) {
        figures.links.emplace_back();
        ok = measureLink(testbed, wire, o, link, figures.links.back()) && ok;
    }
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
