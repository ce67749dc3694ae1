#include "WanReport.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "BenchSupport.h"

namespace bench {

namespace {

std::string cell(double v, int decimals = 1) {
    if (v < 0)
        return "FAILED";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

const WanPathFigures& pathNamed(const WanLinkFigures& l, const std::string& name) {
    for (const WanPathFigures& p : l.paths) {
        if (p.name == name)
            return p;
    }
    static const WanPathFigures missing;
    return missing;
}

std::string linkText(const LinkSetting& s) {
    std::string text = std::to_string(s.roundTripMs) + " ms";
    if (s.jitterMs > 0)
        text += " +-" + std::to_string(s.jitterMs);
    if (s.lossPercent > 0)
        text += ", " + cell(s.lossPercent, s.lossPercent < 1 ? 2 : 0) + "% loss";
    if (s.rateMbit > 0)
        text += ", " + cell(s.rateMbit, 0) + " Mbit/s";
    return text;
}

void printKernel(const WanFigures& f) {
    std::printf("Kernel settings in force (client host / service host):\n");
    for (const auto& [name, values] : f.kernel) {
        bool changed = false;
        for (const std::string& c : f.changed)
            changed = changed || c.rfind(name + "=", 0) == 0;
        std::printf("  %-36s %s / %s%s\n", name.c_str(), values.first.c_str(), values.second.c_str(),
                    changed ? "   (set by scripts/bench --wan)" : "");
    }
}

void printPaths(const WanFigures& f, const WanSettings& s) {
    std::printf(
        "\nPer link: one stream each way (the MiB column), 8 downloads of an eighth of it at once, %d round\n"
        "trips of 64 bytes, one %llu MiB object (connect to last byte); median of %d rounds, paths taking "
        "turns\n\n",
        s.roundTrips, static_cast<unsigned long long>(s.objectMib), s.rounds);
    std::printf("%-18s %5s %-8s %10s %10s %10s %9s %9s %10s %7s\n", "link (added rtt)", "MiB", "path",
                "down MB/s", "up MB/s", "8 streams", "rtt p50", "rtt p99", "object ms", "sha256");
    for (const WanLinkFigures& l : f.links) {
        bool first = true;
        for (const WanPathFigures& p : l.paths) {
            std::printf(
                "%-18s %5s %-8s %10s %10s %10s %9s %9s %10s %7s\n", first ? linkText(l.link).c_str() : "",
                first ? std::to_string(l.link.streamMib).c_str() : "", p.name.c_str(),
                cell(p.downMBps).c_str(), cell(p.upMBps).c_str(), cell(p.streams8MBps).c_str(),
                (cell(p.rtt.p50Us / 1000, 2) + " ms").c_str(), (cell(p.rtt.p99Us / 1000, 2) + " ms").c_str(),
                cell(p.objectMs, 0).c_str(), p.checked ? "ok" : "FAILED");
            first = false;
        }
    }
}

void printRatios(const WanFigures& f) {
    std::printf(
        "\nRatios within this run over the same link (throughput: higher is better; object time: lower is "
        "better)\n\n");
    std::printf("%-18s %-34s  %-14s  %-14s\n", "", "tunnel / direct TCP", "tunnel / ssh -L",
                "ssh -L / direct");
    std::printf("%-18s %6s %6s %9s %10s  %6s %6s  %6s %6s\n", "link (added rtt)", "down", "up", "8 streams",
                "object ms", "down", "up", "down", "up");
    for (const WanLinkFigures& l : f.links) {
        const WanPathFigures& d = pathNamed(l, "direct");
        const WanPathFigures& s = pathNamed(l, "ssh -L");
        const WanPathFigures& t = pathNamed(l, "tunnel");
        std::printf("%-18s %6s %6s %9s %10s  %6s %6s  %6s %6s\n", linkText(l.link).c_str(),
                    ratio(t.downMBps, d.downMBps).c_str(), ratio(t.upMBps, d.upMBps).c_str(),
                    ratio(t.streams8MBps, d.streams8MBps).c_str(), ratio(t.objectMs, d.objectMs).c_str(),
                    ratio(t.downMBps, s.downMBps).c_str(), ratio(t.upMBps, s.upMBps).c_str(),
                    ratio(s.downMBps, d.downMBps).c_str(), ratio(s.upMBps, d.upMBps).c_str());
    }
}

std::string gapText(const GapStream& g) {
    return cell(g.longestGapMs, 0) + " ms" + (g.intact ? "" : " (bytes LOST or wrong)");
}

void printStartAndSwitch(const WanFigures& f, const WanSettings& s) {
    std::printf(
        "\nprotect_start (stored account), and the longest gap in a checked %llu MiB tunnel download without "
        "and\n"
        "with its bound node cut when a quarter arrived\n\n",
        static_cast<unsigned long long>(s.switchMib));
    std::printf("%-18s %14s %16s %22s  %s\n", "link (added rtt)", "protect_start", "gap, no cut",
                "gap, node cut", "bound node port before -> after");
    for (const WanLinkFigures& l : f.links) {
        std::printf("%-18s %11s ms %16s %22s  %s -> %s\n", linkText(l.link).c_str(),
                    cell(l.startMs, 0).c_str(), gapText(l.switchOver.baseline).c_str(),
                    gapText(l.switchOver.switched).c_str(), l.switchOver.boundBefore.c_str(),
                    l.switchOver.boundAfter.c_str());
    }
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

std::string num(double v) {
    if (v < 0)
        return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

std::string gapJson(const GapStream& g) {
    return "{\"intact\":" + std::string(g.intact ? "true" : "false") +
           ",\"longest_gap_ms\":" + num(g.longestGapMs) + ",\"mb_per_s\":" + num(g.mbPerSecond) + "}";
}

std::string ratiosJson(const WanPathFigures& a, const WanPathFigures& b) {
    return "{\"down\":" + num(ratioOf(a.downMBps, b.downMBps)) +
           ",\"up\":" + num(ratioOf(a.upMBps, b.upMBps)) +
           ",\"streams8\":" + num(ratioOf(a.streams8MBps, b.streams8MBps)) +
           ",\"object_time\":" + num(ratioOf(a.objectMs, b.objectMs)) +
           ",\"rtt_p50\":" + num(ratioOf(a.rtt.p50Us, b.rtt.p50Us)) + "}";
}

}  // namespace

void printWanReport(const WanFigures& f, const WanSettings& s) {
    std::printf(
        "\n== protect-wan-bench: the library on one host, the service on another, over an emulated link "
        "==\n");
    std::printf("Machine: %s\nLoad average before: %s; after: %s\n", f.machine.c_str(), f.loadBefore.c_str(),
                f.loadAfter.c_str());
    printKernel(f);
    printPaths(f, s);
    printRatios(f);
    printStartAndSwitch(f, s);
    std::printf("\nLinks as wirefilter reported them:\n");
    for (const WanLinkFigures& l : f.links)
        std::printf("  %-18s %s\n", linkText(l.link).c_str(), l.linkInfo.c_str());
    std::fflush(stdout);
}

bool writeWanJson(const WanFigures& f, const WanSettings& s, const std::string& path) {
    std::ostringstream j;
    j << "{\"machine\":" << quoted(f.machine) << ",\"load_before\":" << quoted(f.loadBefore)
      << ",\"load_after\":" << quoted(f.loadAfter) << ",\"settings\":{\"object_mib\":" << s.objectMib
      << ",\"switch_mib\":" << s.switchMib << ",\"round_trips\":" << s.roundTrips
      << ",\"rounds\":" << s.rounds << "},\"kernel\":{";
    for (size_t i = 0; i < f.kernel.size(); ++i) {
        j << (i ? "," : "") << quoted(f.kernel[i].first)
          << ":{\"client\":" << quoted(f.kernel[i].second.first)
          << ",\"service\":" << quoted(f.kernel[i].second.second) << "}";
    }
    j << "},\"changed\":[";
    for (size_t i = 0; i < f.changed.size(); ++i)
        j << (i ? "," : "") << quoted(f.changed[i]);
    j << "],\"links\":[";
    for (size_t i = 0; i < f.links.size(); ++i) {
        const WanLinkFigures& l = f.links[i];
        j << (i ? "," : "") << "{\"label\":" << quoted(l.link.label)
          << ",\"round_trip_ms\":" << l.link.roundTripMs << ",\"jitter_ms\":" << l.link.jitterMs
          << ",\"loss_percent\":" << l.link.lossPercent << ",\"rate_mbit\":" << l.link.rateMbit
          << ",\"stream_mib\":" << l.link.streamMib << ",\"wirefilter\":" << quoted(l.linkInfo)
          << ",\"protect_start_ms\":" << num(l.startMs)
          << ",\"switch\":{\"bound_before\":" << quoted(l.switchOver.boundBefore)
          << ",\"bound_after\":" << quoted(l.switchOver.boundAfter)
          << ",\"baseline\":" << gapJson(l.switchOver.baseline)
          << ",\"switched\":" << gapJson(l.switchOver.switched) << "},\"paths\":{";
        for (size_t k = 0; k < l.paths.size(); ++k) {
            const WanPathFigures& p = l.paths[k];
            j << (k ? "," : "") << quoted(p.name) << ":{\"checked\":" << (p.checked ? "true" : "false")
              << ",\"down_mb_per_s\":" << num(p.downMBps) << ",\"up_mb_per_s\":" << num(p.upMBps)
              << ",\"streams8_mb_per_s\":" << num(p.streams8MBps) << ",\"rtt_mean_us\":" << num(p.rtt.meanUs)
              << ",\"rtt_p50_us\":" << num(p.rtt.p50Us) << ",\"rtt_p99_us\":" << num(p.rtt.p99Us)
              << ",\"object_ms\":" << num(p.objectMs) << "}";
        }
        const WanPathFigures& d = pathNamed(l, "direct");
        const WanPathFigures& sh = pathNamed(l, "ssh -L");
        const WanPathFigures& t = pathNamed(l, "tunnel");
        j << "},\"ratios\":{\"tunnel_direct\":" << ratiosJson(t, d) << ",\"tunnel_ssh\":" << ratiosJson(t, sh)
          << ",\"ssh_direct\":" << ratiosJson(sh, d) << "}}";
    }
    j << "]}\n";
    std::ofstream out(path);
    out << j.str();
    return static_cast<bool>(out);
}

bool allWanMeasured(const WanFigures& f) {
    if (f.links.empty())
        return false;
    for (const WanLinkFigures& l : f.links) {
        if (l.startMs < 0 || l.paths.empty() || !l.switchOver.baseline.intact ||
            !l.switchOver.switched.intact)
            return false;
        for (const WanPathFigures& p : l.paths) {
            if (!p.checked || p.downMBps < 0 || p.upMBps < 0 || p.streams8MBps < 0 || p.rtt.p50Us < 0 ||
                p.objectMs < 0)
                return false;
        }
    }
    return true;
}

}  // namespace bench
