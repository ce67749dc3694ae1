// protect-product-bench: the library measured the way an application meets it. protect-host loads
// libprotect.so in a process of its own and starts protection against the local testbed (the API server,
// the nodes and the targets, each a process of its own on the fixed ports); the load comes from this
// process, and the library's CPU and memory are read from the host's /proc entries.
//
//   protect-product-bench [--mib N] [--round-trips N] [--connections N] [--rounds N] [--idle N]
//                         [--idle-seconds N] [--switch-mib N] [--emulated-mib N] [--delays MS,MS,...]
//                         [--short-threads N] [--short-seconds N]
//                         [--hosts LABEL=PATH,...] [--socat PATH] [--haproxy PATH] [--bin DIR]
//                         [--json FILE] [--only short|idle]
//
// --only short runs the short connections alone; --only idle runs the start and the idle section alone:
// --idle-seconds 60 gives the idle figures over a whole minute without the rest.
//
// Paths: "direct" (the targets themselves), "socat x1" (one relay), "socat x2" (two relays in a row),
// "haproxy" (haproxy in TCP mode as one relay, one thread), "min relay" (protect-min-relay, the floor of
// one user-space hop: one thread, epoll, 64 KiB reads), "tunnel" (the library's forward ports). --hosts
// names protect-host builds (for example of other receive windows) for the emulated round trips; the
// default is the protect-host beside this program. --only short runs the testbed, the anchors and the short
// connections alone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AnchorRelay.h"
#include "BenchSupport.h"
#include "ProcessStats.h"
#include "ProductFigures.h"
#include "ProductReport.h"
#include "ProductTestbed.h"
#include "SocatRelay.h"
#include "Workload.h"
#include "targets/TargetServer.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

struct Options {
    Settings settings;
    std::string bin;
    std::string socat = "/usr/bin/socat";
    std::string haproxy = "/usr/sbin/haproxy";
    std::string json;
    std::vector<std::pair<std::string, std::string>> hosts;  // label, protect-host path
    bool onlyIdle = false;  // --only idle: the start and the idle section, nothing else
};

bool parseOptions(int argc, char** argv, Options& o) {
    o.bin = ownDirectory();
    Settings& s = o.settings;
    const auto take = [&](const std::string& arg, const std::string& value, long number) {
        if (arg == "--mib")
            s.mib = static_cast<uint64_t>(std::max(1L, number));
        else if (arg == "--round-trips")
            s.roundTrips = std::max(10, static_cast<int>(number));
        else if (arg == "--connections")
            s.connections = std::max(1, static_cast<int>(number));
        else if (arg == "--rounds")
            s.rounds = std::max(1, static_cast<int>(number));
        else if (arg == "--idle")
            s.idleConnections = std::max(1, static_cast<int>(number));
        else if (arg == "--idle-seconds")
            s.idleSeconds = std::max(1, static_cast<int>(number));
        else if (arg == "--switch-mib")
            s.switchMib = static_cast<uint64_t>(std::max(4L, number));
        else if (arg == "--short-threads")
            s.shortThreads = std::max(1, static_cast<int>(number));
        else if (arg == "--short-seconds")
            s.shortSeconds = std::max(1, static_cast<int>(number));
        else if (arg == "--emulated-mib")
            s.emulatedMib = static_cast<uint64_t>(std::max(1L, number));
        else if (arg == "--delays") {
            s.delays.clear();
            for (const std::string& d : split(value, ','))
                s.delays.push_back(std::atoi(d.c_str()));
        } else if (arg == "--hosts") {
            for (const std::string& h : split(value, ','))
                o.hosts.emplace_back(h.substr(0, h.find('=')), h.substr(h.find('=') + 1));
        } else if (arg == "--socat")
            o.socat = value;
        else if (arg == "--haproxy")
            o.haproxy = value;
        else if (arg == "--bin")
            o.bin = value;
        else if (arg == "--json")
            o.json = value;
        else if (arg == "--only" && value == "short")
            s.onlyShort = true;
        else if (arg == "--only" && value == "idle")
            o.onlyIdle = true;
        else
            return false;
        return true;
    };
    if (!parseOptionPairs("protect-product-bench", argc, argv, take))
        return false;
    if (o.hosts.empty())
        o.hosts.emplace_back("built", o.bin + "/protect-host");
    return true;
}

// The smaller idle figure: a tunnel an application keeps open with a few connections.
constexpr int kFewIdleConnections = 10;

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// CPU seconds a path's counted process used over `work`; -1 when the path counts none. The pause after
// lets a relay reap the process it forked for the connection, whose time only then counts as its own.
double cpuOver(const PathFigures& p, const std::function<void()>& work) {
    const double before = p.cpuProcess > 0 ? cpuSeconds(p.cpuProcess, p.cpuWithChildren) : -1;
    work();
    if (before < 0)
        return -1;
    pause(200);
    const double after = cpuSeconds(p.cpuProcess, p.cpuWithChildren);
    return after < 0 ? -1 : after - before;
}

// Runs `rounds` rounds of `run` with the paths taking turns (so a burst of outside load hits one sample
// rather than one path) and stores the median per path, with the CPU seconds per GiB its counted process
// used while its own streams ran.
void measureStreams(std::vector<PathFigures>& paths, const Settings& s,
                    const std::function<double(const PathFigures&)>& run,
                    const std::function<void(PathFigures&, double, double)>& store) {
    std::vector<std::vector<double>> samples(paths.size());
    std::vector<double> cpu(paths.size(), 0);
    for (int r = 0; r < s.rounds; ++r) {
        for (size_t i = 0; i < paths.size(); ++i) {
            const double used = cpuOver(paths[i], [&] { samples[i].push_back(run(paths[i])); });
            cpu[i] = used < 0 || cpu[i] < 0 ? -1 : cpu[i] + used;
        }
    }
    const double gib = static_cast<double>(s.rounds * (s.mib << 20)) / (1u << 30);
    for (size_t i = 0; i < paths.size(); ++i)
        store(paths[i], median(samples[i]), cpu[i] < 0 ? -1 : cpu[i] / gib);
}

void measurePaths(std::vector<PathFigures>& paths, const Settings& s) {
    const uint64_t bytes = s.mib << 20;
    for (PathFigures& p : paths)
        p.checked = upload(p.hashPort, 16 << 20, true) > 0 && download(p.hashPort, 16 << 20, true) > 0;
    measureStreams(
        paths, s, [&](const PathFigures& p) { return upload(p.hashPort, bytes, false); },
        [](PathFigures& p, double v, double cpu) { p.upMBps = v, p.upCpuPerGiB = cpu; });
    measureStreams(
        paths, s, [&](const PathFigures& p) { return download(p.hashPort, bytes, false); },
        [](PathFigures& p, double v, double cpu) { p.downMBps = v, p.downCpuPerGiB = cpu; });
    std::vector<std::vector<RoundTrips>> trips(paths.size());
    std::vector<std::vector<double>> many(paths.size());
    for (int r = 0; r < s.rounds; ++r) {
        for (size_t i = 0; i < paths.size(); ++i) {
            trips[i].push_back(roundTrips(paths[i].echoPort, s.roundTrips));
            many[i].push_back(concurrent(paths[i].echoPort, s.connections, s.messages));
        }
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        // The round with the median mean, reported whole.
        auto& t = trips[i];
        std::sort(t.begin(), t.end(),
                  [](const RoundTrips& a, const RoundTrips& b) { return a.meanUs < b.meanUs; });
        paths[i].rtt = t.front().meanUs < 0 ? RoundTrips{} : t[t.size() / 2];
        paths[i].concurrentMBps = median(many[i]);
    }
}

// Application connections, closed however the measurement ends.
struct Connections {
    ~Connections() {
        for (int fd : fds)
            close(fd);
    }
    std::vector<int> fds;
};

bool echoes(int fd, const std::string& text) {
    std::string back(text.size(), '\0');
    return testbed::sendAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()) &&
           testbed::recvAll(fd, reinterpret_cast<uint8_t*>(&back[0]), back.size()) && back == text;
}

// The host's context switches and CPU time while the connections open now stay idle for `seconds`.
IdleWindow idleWindow(pid_t host, int connections, int seconds) {
    IdleWindow w;
    w.connections = connections;
    const long switchesBefore = contextSwitches(host);
    const double cpuBefore = cpuSeconds(host);
    const auto from = Clock::now();
    pause(seconds * 1000);
    w.seconds = std::chrono::duration<double>(Clock::now() - from).count();
    const long switchesAfter = contextSwitches(host);
    const double cpuAfter = cpuSeconds(host);
    if (switchesBefore >= 0 && switchesAfter >= 0)
        w.switchesPerSecond = static_cast<double>(switchesAfter - switchesBefore) / w.seconds;
    if (cpuBefore >= 0 && cpuAfter >= 0)
        w.cpuSeconds = cpuAfter - cpuBefore;
    return w;
}

IdleFigures measureIdle(pid_t host, const Settings& s) {
    IdleFigures out;
    Connections open;
    const auto openOne = [&](int i) {
        const int fd = connectBounded(ProductTestbed::kEchoForward, 10);
        if (fd < 0)
            return false;
        open.fds.push_back(fd);
        return echoes(fd, "idle " + std::to_string(i));
    };
    // One connection first, so what every connection shares is in place before the count starts.
    const int first = connectBounded(ProductTestbed::kEchoForward, 10);
    if (first < 0 || !echoes(first, "warm up"))
        return out;
    open.fds.push_back(first);
    pause(500);
    out.rssBeforeKiB = residentKiB(host);
    int opened = 0;
    while (static_cast<int>(open.fds.size()) < kFewIdleConnections && opened < s.idleConnections) {
        if (!openOne(opened++))
            return out;
    }
    pause(500);
    out.few = idleWindow(host, static_cast<int>(open.fds.size()), s.idleSeconds);
    while (opened < s.idleConnections) {
        if (!openOne(opened++))
            return out;
    }
    out.connections = s.idleConnections;
    pause(500);
    out.rssAfterKiB = residentKiB(host);
    out.perConnectionKiB = static_cast<double>(out.rssAfterKiB - out.rssBeforeKiB) / s.idleConnections;
    out.many = idleWindow(host, static_cast<int>(open.fds.size()), s.idleSeconds);
    out.seconds = out.many.seconds;
    out.cpuPercent = out.many.cpuSeconds < 0 ? -1 : out.many.cpuSeconds / out.many.seconds * 100;
    out.stillServed = echoes(open.fds[1], "still there") && echoes(open.fds.back(), "still there");
    return out;
}

// Cores the short connections leave to the processes they load, each of which runs one busy thread:
// protect-host (or the relay), the nodes and the echo target.
constexpr int kServingCores = 3;

// Short connections from the same client on every path with an echo port (the tunnel last), with the
// host's descriptors sampled while the tunnel's run.
ShortConnectionFigures measureShortConnections(const std::vector<PathFigures>& paths, pid_t host,
                                               const Settings& s) {
    ShortConnectionFigures out;
    out.cores = static_cast<int>(std::thread::hardware_concurrency());
    // Client threads beyond the cores the serving processes leave would measure the client's scheduling.
    out.threads = std::max(1, std::min(s.shortThreads, out.cores - kServingCores));
    out.seconds = s.shortSeconds;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        out.softLimit = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
        out.hardLimit = limit.rlim_max == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_max);
    }
    for (const char* name : {"direct", "haproxy", "min relay", "tunnel"}) {
        const auto p =
            std::find_if(paths.begin(), paths.end(), [&](const PathFigures& f) { return f.name == name; });
        if (p == paths.end())
            continue;
        const bool tunnel = p->name == "tunnel";
        // The connections of one path linger in the system a moment after they closed.
        if (!out.paths.empty())
            pause(2000);
        if (tunnel)
            out.hostFdsBefore = openDescriptors(host);
        long peak = out.hostFdsBefore;
        const auto sample = [&] { peak = std::max(peak, openDescriptors(host)); };
        out.paths.push_back({name, shortConnections(p->echoPort, out.threads, s.shortSeconds,
                                                    tunnel ? std::function<void()>(sample) : nullptr)});
        if (tunnel) {
            out.hostFdsPeak = peak;
            pause(1000);
            out.hostFdsAfter = openDescriptors(host);
        }
    }
    return out;
}

// One stream each way through the tunnel for every delay and host build; the host and the nodes are
// started again for each.
bool measureEmulated(ProductTestbed& testbed, const Options& o, std::vector<EmulatedFigures>& out) {
    const uint64_t bytes = o.settings.emulatedMib << 20;
    for (int delay : o.settings.delays) {
        std::string reason;
        if (!testbed.stopHost() || !testbed.restartNodes(delay, reason)) {
            std::fprintf(stderr, "protect-product-bench: nodes with --delay-ms %d: %s\n", delay,
                         reason.c_str());
            return false;
        }
        for (const auto& [label, path] : o.hosts) {
            EmulatedFigures e;
            e.window = label;
            e.delayMs = delay;
            if (testbed.startHost(path, e.startMs, reason)) {
                e.upMBps = upload(ProductTestbed::kHashForward, bytes, false);
                e.downMBps = download(ProductTestbed::kHashForward, bytes, false);
            } else {
                std::fprintf(stderr, "protect-product-bench: %s: %s\n", path.c_str(), reason.c_str());
            }
            out.push_back(e);
            testbed.stopHost();
        }
    }
    return true;
}

PathFigures pathOf(const char* name, uint16_t hashPort, uint16_t echoPort, pid_t cpuProcess,
                   bool withChildren) {
    PathFigures p;
    p.name = name;
    p.hashPort = hashPort;
    p.echoPort = echoPort;
    p.cpuProcess = cpuProcess;
    p.cpuWithChildren = withChildren;
    return p;
}

// haproxy and the minimal relay, each one process relaying to both targets, as paths whose process's CPU
// is counted. False when one did not start.
bool addAnchors(const Options& o, std::vector<std::unique_ptr<AnchorRelay>>& relays,
                std::vector<PathFigures>& paths) {
    const std::vector<uint16_t> targets = {ProductTestbed::kHashTarget, ProductTestbed::kEchoTarget};
    relays.push_back(AnchorRelay::haproxy(o.haproxy, targets));
    relays.push_back(AnchorRelay::minimal(o.bin + "/protect-min-relay", targets));
    const char* names[] = {"haproxy", "min relay"};
    for (size_t i = 0; i < relays.size(); ++i) {
        if (!relays[i]->ok()) {
            std::fprintf(stderr, "protect-product-bench: cannot start the %s relay\n", names[i]);
            return false;
        }
        // Before the tunnel, so each of its rounds runs right before the tunnel's.
        paths.insert(paths.end() - 1,
                     pathOf(names[i], relays[i]->port(0), relays[i]->port(1), relays[i]->pid(), false));
    }
    return true;
}

void progress(const char* what) {
    std::fprintf(stderr, "[bench] %s\n", what);
}

int run(const Options& o) {
    ProductFigures figures;
    figures.machine = machineLine();
    figures.loadBefore = loadAverage();
    ProductTestbed testbed(o.bin);
    std::string reason;
    progress("starting the testbed and protect-host");
    if (!testbed.start(reason) || !testbed.startHost(o.hosts.front().second, figures.startMs, reason)) {
        std::fprintf(stderr, "protect-product-bench: %s\n", reason.c_str());
        return 1;
    }
    if (o.onlyIdle) {
        progress("idle connections");
        figures.idle = measureIdle(testbed.hostPid(), o.settings);
        printIdle(figures.idle);
        return figures.idle.stillServed && figures.idle.few.switchesPerSecond >= 0 ? 0 : 1;
    }
    SocatRelay hash1(o.socat, ProductTestbed::kHashTarget), echo1(o.socat, ProductTestbed::kEchoTarget);
    SocatRelay hashInner(o.socat, ProductTestbed::kHashTarget),
        echoInner(o.socat, ProductTestbed::kEchoTarget);
    SocatRelay hash2(o.socat, hashInner.port()), echo2(o.socat, echoInner.port());
    for (const SocatRelay* r : {&hash1, &echo1, &hashInner, &echoInner, &hash2, &echo2}) {
        if (!r->ok()) {
            std::fprintf(stderr, "protect-product-bench: cannot start the socat relays (%s)\n",
                         o.socat.c_str());
            return 1;
        }
    }
    figures.paths = {
        pathOf("direct", ProductTestbed::kHashTarget, ProductTestbed::kEchoTarget, -1, false),
        pathOf("socat x1", hash1.port(), echo1.port(), hash1.pid(), true),
        pathOf("socat x2", hash2.port(), echo2.port(), -1, false),
        pathOf("tunnel", ProductTestbed::kHashForward, ProductTestbed::kEchoForward, testbed.hostPid(),
               false),
    };
    std::vector<std::unique_ptr<AnchorRelay>> anchors;
    if (!addAnchors(o, anchors, figures.paths))
        return 1;
    if (o.settings.onlyShort) {
        progress("short connections");
        figures.shortConnections = measureShortConnections(figures.paths, testbed.hostPid(), o.settings);
        figures.stopOk = testbed.stopHost();
        figures.loadAfter = loadAverage();
        printReport(figures, o.settings);
        if (!o.json.empty() && !writeJsonReport(figures, o.settings, o.json)) {
            std::fprintf(stderr, "protect-product-bench: cannot write %s\n", o.json.c_str());
            return 1;
        }
        return allMeasured(figures, o.settings) ? 0 : 1;
    }
    progress("streams, round trips and concurrent connections on every path");
    measurePaths(figures.paths, o.settings);
    // A fresh host for the idle connections: what the streams above left in its heap would hide theirs.
    progress("idle connections");
    figures.stopOk = testbed.stopHost();
    if (!testbed.startHost(o.hosts.front().second, figures.restartMs, reason)) {
        std::fprintf(stderr, "protect-product-bench: %s\n", reason.c_str());
        return 1;
    }
    figures.idle = measureIdle(testbed.hostPid(), o.settings);
    progress("short connections");
    figures.shortConnections = measureShortConnections(figures.paths, testbed.hostPid(), o.settings);
    progress("switch of node under load");
    figures.switchOver = measureSwitch(testbed, o.settings.switchMib);
    figures.stopOk = testbed.stopHost() && figures.stopOk;
    progress("emulated round trips");
    const bool emulated = measureEmulated(testbed, o, figures.emulated);
    figures.loadAfter = loadAverage();
    printReport(figures, o.settings);
    if (!o.json.empty() && !writeJsonReport(figures, o.settings, o.json)) {
        std::fprintf(stderr, "protect-product-bench: cannot write %s\n", o.json.c_str());
        return 1;
    }
    return emulated && allMeasured(figures, o.settings) ? 0 : 1;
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
