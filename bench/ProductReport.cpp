#include "ProductReport.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "BenchSupport.h"

namespace bench {

namespace {

// Goes into both outputs: printed below the machine lines and stored in the JSON as forward_key.
const char* const kKeyNote =
    "Tunnel payloads travel in clear: the library always passes the empty forward key. The keyed tunnel is "
    "measured in-process (scripts/bench --in-process).";

// The paths compared in the ratio tables, each as (a, b) for a / b.
const std::pair<const char*, const char*> kRatioPairs[] = {
    {"tunnel", "direct"},  {"tunnel", "socat x1"},  {"tunnel", "socat x2"},
    {"tunnel", "haproxy"}, {"tunnel", "min relay"}, {"socat x2", "direct"},
};

// The relays whose own CPU per GiB the tunnel's is held against, as the CPU table names them.
const std::pair<const char*, const char*> kCpuAnchors[] = {
    {"socat x1", "socat x1: the relay with its forked processes"},
    {"haproxy", "haproxy: one relay, TCP mode, one thread"},
    {"min relay", "min relay: one thread, epoll, 64 KiB reads"},
};

// Formats one table cell. Only a negative value becomes FAILED; 0 is a valid reading and prints as
// 0.0 with its unit, and 12.34 with one decimal prints as 12.3.
std::string cell(double v, const char* unit, int decimals = 1) {
    if (v < 0)
        return "FAILED";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, unit);
    return buf;
}

// Finds a path by its exact name; the first match wins. The result is never null, so callers
// dereference it unchecked, but a match points into f.paths and is valid only as long as that list
// is.
const PathFigures* pathNamed(const ProductFigures& f, const std::string& name) {
    for (const PathFigures& p : f.paths) {
        if (p.name == name)
            return &p;
    }
    // Returned for a name that is not in the list. It is static so that its address outlives the
    // call, and const because all misses share it.
    static const PathFigures missing;
    return &missing;
}

void printPaths(const ProductFigures& f, const Settings& s) {
    std::printf(
        "One stream of %llu MiB each way, %d round trips of 64 bytes, %d connections x %d x 16 KiB echoed; "
        "median of %d rounds\n\n",
        static_cast<unsigned long long>(s.mib), s.roundTrips, s.connections, s.messages, s.rounds);
    std::printf("%-10s %12s %12s %11s %11s %11s %14s %8s\n", "path", "upload", "download", "rtt mean",
                "rtt p50", "rtt p99", "concurrent", "sha-256");
    for (const PathFigures& p : f.paths) {
        std::printf("%-10s %12s %12s %11s %11s %11s %14s %8s\n", p.name.c_str(),
                    cell(p.upMBps, "MB/s").c_str(), cell(p.downMBps, "MB/s").c_str(),
                    cell(p.rtt.meanUs, "us").c_str(), cell(p.rtt.p50Us, "us").c_str(),
                    cell(p.rtt.p99Us, "us").c_str(), cell(p.concurrentMBps, "MB/s").c_str(),
                    p.checked ? "ok" : "FAILED");
    }
    std::printf("\nRatios within this run (throughput: higher is better; round trip: lower is better)\n");
    std::printf("%-20s %8s %9s %9s %11s\n", "", "upload", "download", "rtt mean", "concurrent");
    for (const auto& [a, b] : kRatioPairs) {
        const PathFigures& x = *pathNamed(f, a);
        const PathFigures& y = *pathNamed(f, b);
        std::printf("%-20s %8s %9s %9s %11s\n", (std::string(a) + " / " + b).c_str(),
                    ratio(x.upMBps, y.upMBps).c_str(), ratio(x.downMBps, y.downMBps).c_str(),
                    ratio(x.rtt.meanUs, y.rtt.meanUs).c_str(),
                    ratio(x.concurrentMBps, y.concurrentMBps).c_str());
    }
}

void printCpu(const ProductFigures& f) {
    const PathFigures& tunnel = *pathNamed(f, "tunnel");
    std::printf("\nCPU seconds per GiB forwarded (the streams above)   %10s %10s\n", "upload", "download");
    std::printf("%-50s %10s %10s\n", "tunnel: protect-host (the library, all threads)",
                cell(tunnel.upCpuPerGiB, "s", 2).c_str(), cell(tunnel.downCpuPerGiB, "s", 2).c_str());
    for (const auto& [name, label] : kCpuAnchors) {
        const PathFigures& relay = *pathNamed(f, name);
        std::printf("%-50s %10s %10s\n", label, cell(relay.upCpuPerGiB, "s", 2).c_str(),
                    cell(relay.downCpuPerGiB, "s", 2).c_str());
    }
    for (const auto& [name, label] : kCpuAnchors) {
        const PathFigures& relay = *pathNamed(f, name);
        std::printf("%-50s %10s %10s\n", (std::string("tunnel / ") + name).c_str(),
                    ratio(tunnel.upCpuPerGiB, relay.upCpuPerGiB).c_str(),
                    ratio(tunnel.downCpuPerGiB, relay.downCpuPerGiB).c_str());
    }
}

void printSwitch(const SwitchFigures& w, const Settings& s) {
    std::printf(
        "\nSwitch of node under load: one checked download of %llu MiB through the tunnel; the bound node is "
        "cut (listener closed, connections reset) when a quarter has arrived\n",
        static_cast<unsigned long long>(s.switchMib));
    std::printf("%-22s %14s %12s %8s\n", "", "longest gap", "throughput", "intact");
    std::printf("%-22s %14s %12s %8s\n", "no switch (baseline)", cell(w.baseline.longestGapMs, "ms").c_str(),
                cell(w.baseline.mbPerSecond, "MB/s").c_str(), w.baseline.intact ? "yes" : "NO");
    std::printf("%-22s %14s %12s %8s\n", "node switched", cell(w.switched.longestGapMs, "ms").c_str(),
                cell(w.switched.mbPerSecond, "MB/s").c_str(), w.switched.intact ? "yes" : "NO");
    std::printf("node port of the host before: %s, after: %s\n", w.boundBefore.c_str(),
                w.boundAfter.empty() ? "-" : w.boundAfter.c_str());
}

void printIdleWindow(const IdleWindow& w) {
    std::printf("%11d %10.1f s %12s %16s\n", w.connections, w.seconds,
                cell(w.switchesPerSecond, "/s", 2).c_str(), cell(w.cpuSeconds * 1000, "ms").c_str());
}

}  // namespace

void printIdle(const IdleFigures& i) {
    std::printf(
        "\nIdle: connections open through the tunnel's echo forward, nothing sent; the host's context\n"
        "switches (voluntary and involuntary, every thread) and CPU time\n");
    std::printf("%11s %12s %12s %16s\n", "connections", "window", "switches", "CPU in window");
    printIdleWindow(i.few);
    printIdleWindow(i.many);
    std::printf("host RSS before %s, with them %s: %s per connection\n",
                cell(i.rssBeforeKiB / 1024.0, "MiB").c_str(), cell(i.rssAfterKiB / 1024.0, "MiB").c_str(),
                cell(i.perConnectionKiB, "KiB", 2).c_str());
    std::printf("host CPU while idle: %s of one core over %.1f s; connections still served: %s\n",
                cell(i.cpuPercent, "%", 2).c_str(), i.seconds, i.stillServed ? "yes" : "NO");
}

namespace {

std::string count(long v) {
    return v < 0 ? "-" : std::to_string(v);
}

void printShortConnections(const ShortConnectionFigures& c) {
    std::printf(
        "\nShort connections: the same client on every path, %d threads (%d cores) for %.0f s; each "
        "connection "
        "connects, has 5 bytes echoed and closes; first byte: from the start of the connect to the first "
        "echoed "
        "byte\n",
        c.threads, c.cores, c.seconds);
    std::printf("%-10s %16s %12s %10s %16s %16s\n", "path", "connections/s", "served", "failed",
                "first byte p50", "first byte p99");
    for (const ShortConnectionPath& p : c.paths) {
        const ShortConnections& r = p.figures;
        std::printf("%-10s %16s %12ld %10ld %16s %16s\n", p.name.c_str(), cell(r.perSecond, "/s", 0).c_str(),
                    r.served, r.failed, cell(r.firstByteP50Us, "us", 0).c_str(),
                    cell(r.firstByteP99Us, "us", 0).c_str());
    }
    const ShortConnections none;
    const ShortConnections* tunnel = c.path("tunnel") ? c.path("tunnel") : &none;
    for (const char* other : {"direct", "haproxy", "min relay"}) {
        const ShortConnections* r = c.path(other) ? c.path(other) : &none;
        std::printf("tunnel / %s: %s   ", other, ratio(tunnel->perSecond, r->perSecond).c_str());
    }
    std::printf(
        "\nprotect-host's descriptors: %s before the tunnel's burst, %s at its peak, %s a second after "
        "(descriptor limit of every process: soft %s, hard %s)\n",
        count(c.hostFdsBefore).c_str(), count(c.hostFdsPeak).c_str(), count(c.hostFdsAfter).c_str(),
        count(c.softLimit).c_str(), count(c.hardLimit).c_str());
}

void printEmulated(const std::vector<EmulatedFigures>& list, const Settings& s) {
    std::printf(
        "\nEmulated round trip: the nodes hold what they send and receive on the tunnel for the delay each "
        "way; "
        "one stream of %llu MiB each way through the tunnel. Download is bounded by the library's receive "
        "window, upload by the node's first grant (1 MiB). Ratio: download against the first build at the "
        "same "
        "delay.\n",
        static_cast<unsigned long long>(s.emulatedMib));
    std::printf("%-10s %10s %12s %12s %12s %10s\n", "window", "added rtt", "start", "upload", "download",
                "ratio");
    for (const EmulatedFigures& e : list) {
        // The baseline is the first entry in the list with the same delay, so list order decides
        // what the others are compared with. Two entries at one delay with downloads of 50 and
        // then 100 MB/s show 1.00 and 2.00. The search always finds a match, at the latest e
        // itself.
        const EmulatedFigures* base = &e;
        for (const EmulatedFigures& b : list) {
            if (b.delayMs == e.delayMs) {
                base = &b;
                break;
            }
        }
        // delayMs counts one way, so it is doubled for the round trip: 25 prints as 50 ms.
        std::printf("%-10s %10s %12s %12s %12s %10s\n", e.window.c_str(),
                    (std::to_string(2 * e.delayMs) + " ms").c_str(), cell(e.startMs, "ms", 0).c_str(),
                    cell(e.upMBps, "MB/s").c_str(), cell(e.downMBps, "MB/s").c_str(),
                    ratio(e.downMBps, base->downMBps).c_str());
    }
}

// A minimal JSON object writer: keys in the order added, failed numbers as null.
class JsonObject {
  public:
    // Keeps six significant digits: 1234567 is written as 1.23457e+06. Any negative value,
    // including the -1 of ratioOf, turns into null, so this does not suit quantities that may
    // rightly be below zero.
    JsonObject& number(const std::string& key, double v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6g", v);
        return raw(key, v < 0 ? "null" : buf);
    }
    // Puts a backslash before each quote and backslash in the value, so a\b is written as a\\b.
    JsonObject& text(const std::string& key, const std::string& v) {
        std::string quoted = "\"";
        for (char c : v)
            quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        return raw(key, quoted + "\"");
    }
    JsonObject& flag(const std::string& key, bool v) { return raw(key, v ? "true" : "false"); }
    // The other adders end here. The json argument is inserted as it is and must already be a
    // complete JSON value, such as the result of str() or an array. The key is not escaped, and a
    // repeated key is not detected. Returning *this allows chaining, even on a temporary if str()
    // ends the same expression.
    JsonObject& raw(const std::string& key, const std::string& json) {
        // The separator depends on whether the body has content, so no comma precedes the first
        // member.
        m_body += (m_body.empty() ? "" : ", ") + ("\"" + key + "\": ") + json;
        return *this;
    }
    std::string str() const { return "{" + m_body + "}"; }

  private:
    std::string m_body;
};

std::string pathJson(const PathFigures& p) {
    return JsonObject()
        .number("upload_mb_s", p.upMBps)
        .number("download_mb_s", p.downMBps)
        .number("rtt_mean_us", p.rtt.meanUs)
        .number("rtt_p50_us", p.rtt.p50Us)
        .number("rtt_p99_us", p.rtt.p99Us)
        .number("concurrent_mb_s", p.concurrentMBps)
        .flag("sha256_ok", p.checked)
        .number("cpu_s_per_gib_upload", p.upCpuPerGiB)
        .number("cpu_s_per_gib_download", p.downCpuPerGiB)
        .str();
}

std::string ratiosJson(const ProductFigures& f) {
    JsonObject out;
    for (const auto& [a, b] : kRatioPairs) {
        const PathFigures& x = *pathNamed(f, a);
        const PathFigures& y = *pathNamed(f, b);
        out.raw(std::string(a) + " / " + b,
                JsonObject()
                    .number("upload", ratioOf(x.upMBps, y.upMBps))
                    .number("download", ratioOf(x.downMBps, y.downMBps))
                    .number("rtt_mean", ratioOf(x.rtt.meanUs, y.rtt.meanUs))
                    .number("concurrent", ratioOf(x.concurrentMBps, y.concurrentMBps))
                    .str());
    }
    const PathFigures& t = *pathNamed(f, "tunnel");
    for (const auto& [name, label] : kCpuAnchors) {
        const PathFigures& r = *pathNamed(f, name);
        out.raw(std::string("cpu tunnel / ") + name,
                JsonObject()
                    .number("upload", ratioOf(t.upCpuPerGiB, r.upCpuPerGiB))
                    .number("download", ratioOf(t.downCpuPerGiB, r.downCpuPerGiB))
                    .str());
    }
    return out.str();
}

std::string gapJson(const GapStream& g) {
    return JsonObject()
        .number("longest_gap_ms", g.longestGapMs)
        .number("mb_s", g.mbPerSecond)
        .flag("intact", g.intact)
        .str();
}

std::string shortJson(const ShortConnections& r) {
    return JsonObject()
        .number("per_second", r.perSecond)
        .number("served", static_cast<double>(r.served))
        .number("failed", static_cast<double>(r.failed))
        .number("first_byte_p50_us", r.firstByteP50Us)
        .number("first_byte_p99_us", r.firstByteP99Us)
        .str();
}

std::string shortConnectionsJson(const ShortConnectionFigures& c) {
    JsonObject out;
    out.number("threads", c.threads)
        .number("cores", c.cores)
        .number("seconds", c.seconds)
        .number("descriptor_soft_limit", static_cast<double>(c.softLimit))
        .number("descriptor_hard_limit", static_cast<double>(c.hardLimit))
        .number("host_descriptors_before", static_cast<double>(c.hostFdsBefore))
        .number("host_descriptors_peak", static_cast<double>(c.hostFdsPeak))
        .number("host_descriptors_after", static_cast<double>(c.hostFdsAfter));
    for (const ShortConnectionPath& p : c.paths)
        out.raw(p.name, shortJson(p.figures));
    const ShortConnections* tunnel = c.path("tunnel");
    for (const char* other : {"direct", "haproxy", "min relay"}) {
        const ShortConnections* r = c.path(other);
        out.number(std::string("tunnel_over_") + (std::string(other) == "min relay" ? "min_relay" : other),
                   tunnel && r ? ratioOf(tunnel->perSecond, r->perSecond) : -1);
    }
    return out.str();
}

// The delays are joined into an array: 0, 20 and 50 give [0, 20, 50], and an empty list gives [].
// They stay one-way values here, while added_rtt_ms in the emulated entries is doubled.
std::string settingsJson(const Settings& s) {
    std::string delays;
    for (int d : s.delays)
        delays += (delays.empty() ? "" : ", ") + std::to_string(d);
    return JsonObject()
        .number("stream_mib", static_cast<double>(s.mib))
        .number("round_trips", s.roundTrips)
        .number("connections", s.connections)
        .number("messages_per_connection", s.messages)
        .number("rounds", s.rounds)
        .number("switch_mib", static_cast<double>(s.switchMib))
        .number("emulated_mib", static_cast<double>(s.emulatedMib))
        .raw("delays_ms_each_way", "[" + delays + "]")
        .str();
}

}  // namespace

void printReport(const ProductFigures& f, const Settings& s) {
    std::printf(
        "\nprotect product path: libprotect.so in protect-host; API server, nodes and targets as separate "
        "processes on loopback\n");
    std::printf("machine: %s\nload average at the start: %s, at the end: %s\n", f.machine.c_str(),
                f.loadBefore.c_str(), f.loadAfter.c_str());
    std::printf("%s\n\n", kKeyNote);
    if (s.onlyShort) {
        printShortConnections(f.shortConnections);
        return;
    }
    printPaths(f, s);
    printCpu(f);
    std::printf(
        "\nprotect_start to 0: %s the first time (the account is created), %s again (stored account); "
        "protect_stop: %s\n",
        cell(f.startMs, "ms", 0).c_str(), cell(f.restartMs, "ms", 0).c_str(), f.stopOk ? "0" : "FAILED");
    printSwitch(f.switchOver, s);
    printIdle(f.idle);
    printShortConnections(f.shortConnections);
    printEmulated(f.emulated, s);
}

namespace {

std::string idleWindowJson(const IdleWindow& w) {
    return JsonObject()
        .number("connections", w.connections)
        .number("seconds", w.seconds)
        .number("context_switches_per_second", w.switchesPerSecond)
        .number("cpu_seconds", w.cpuSeconds)
        .str();
}

}  // namespace

bool writeJsonReport(const ProductFigures& f, const Settings& s, const std::string& path) {
    JsonObject paths;
    for (const PathFigures& p : f.paths)
        paths.raw(p.name, pathJson(p));
    std::string emulated;
    for (const EmulatedFigures& e : f.emulated) {
        emulated += (emulated.empty() ? "" : ", ") + JsonObject()
                                                         .text("window", e.window)
                                                         .number("added_rtt_ms", 2 * e.delayMs)
                                                         .number("start_ms", e.startMs)
                                                         .number("upload_mb_s", e.upMBps)
                                                         .number("download_mb_s", e.downMBps)
                                                         .str();
    }
    const IdleFigures& i = f.idle;
    const std::string json =
        JsonObject()
            .text("machine", f.machine)
            .text("load_average_start", f.loadBefore)
            .text("load_average_end", f.loadAfter)
            .text("forward_key", kKeyNote)
            .raw("settings", settingsJson(s))
            .number("protect_start_ms", f.startMs)
            .number("protect_start_again_ms", f.restartMs)
            .flag("protect_stop_ok", f.stopOk)
            .raw("paths", paths.str())
            .raw("ratios", ratiosJson(f))
            .raw("switch", JsonObject()
                               .text("node_before", f.switchOver.boundBefore)
                               .text("node_after", f.switchOver.boundAfter)
                               .raw("baseline", gapJson(f.switchOver.baseline))
                               .raw("switched", gapJson(f.switchOver.switched))
                               .str())
            .raw("idle", JsonObject()
                             .number("connections", i.connections)
                             .number("rss_before_kib", static_cast<double>(i.rssBeforeKiB))
                             .number("rss_after_kib", static_cast<double>(i.rssAfterKiB))
                             .number("rss_per_connection_kib", i.perConnectionKiB)
                             .number("cpu_percent_of_core", i.cpuPercent)
                             .number("seconds", i.seconds)
                             .flag("still_served", i.stillServed)
                             .raw("few", idleWindowJson(i.few))
                             .raw("many", idleWindowJson(i.many))
                             .str())
            .raw("short_connections", shortConnectionsJson(f.shortConnections))
            .raw("emulated_round_trip", "[" + emulated + "]")
            .str();
    std::ofstream out(path);
    out << json << "\n";
    return static_cast<bool>(out);
}

bool allMeasured(const ProductFigures& f, const Settings& s) {
    bool shortOk = f.shortConnections.paths.size() == 4;
    for (const ShortConnectionPath& p : f.shortConnections.paths)
        shortOk = shortOk && p.figures.perSecond > 0 && p.figures.failed == 0;
    if (s.onlyShort)
        return shortOk && f.stopOk;
    bool ok = shortOk && f.startMs >= 0 && f.restartMs >= 0 && f.stopOk && f.idle.cpuPercent >= 0 &&
              f.idle.stillServed && f.switchOver.baseline.intact && f.switchOver.switched.intact;
    for (const PathFigures& p : f.paths)
        ok = ok && p.checked && p.upMBps > 0 && p.downMBps > 0 && p.rtt.meanUs > 0 && p.concurrentMBps > 0;
    for (const EmulatedFigures& e : f.emulated)
        ok = ok && e.upMBps > 0 && e.downMBps > 0;
    return ok;
}

}  // namespace bench
