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

const char* transferText(Transfer t) {
    switch (t) {
        case Transfer::Down:
            return "1 down";
        case Transfer::Up:
            return "1 up";
        case Transfer::EightDown:
            return "8 down";
    }
    return "?";
}

const char* transferKey(Transfer t) {
    switch (t) {
        case Transfer::Down:
            return "down";
        case Transfer::Up:
            return "up";
        case Transfer::EightDown:
            return "eight_down";
    }
    return "?";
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

std::string medianCell(const Spread& s) {
    return cell(s.median);
}

std::string rangeCell(const Spread& s) {
    return s.median < 0 ? "FAILED" : cell(s.low) + "-" + cell(s.high);
}

void printTable(const WanFigures& f, bool lossyOnly, std::string (*shown)(const Spread&)) {
    std::printf("%-18s %-6s %-7s %4s %12s %12s %12s %13s %12s %7s %7s %7s\n", "link (added rtt)", "cc",
                "streams", "MiB", "direct cold", "direct warm", "ssh -L", "tunnel first", "tunnel", "t/warm",
                "t/ssh", "rounds");
    for (const WanLinkFigures& l : f.links) {
        if (lossyOnly && l.link.lossPercent <= 0)
            continue;
        bool first = true;
        for (const WanRowFigures& r : l.rows) {
            std::printf("%-18s %-6s %-7s %4s %12s %12s %12s %13s %12s %7s %7s %7s\n",
                        first ? linkText(l.link).c_str() : "", first ? l.congestion.c_str() : "",
                        transferText(r.transfer), first ? std::to_string(l.link.streamMib).c_str() : "",
                        shown(r.directCold).c_str(), shown(r.directWarm).c_str(), shown(r.ssh).c_str(),
                        r.transfer == Transfer::EightDown ? "-" : cell(r.tunnelFirst).c_str(),
                        shown(r.tunnel).c_str(), ratio(r.tunnel.median, r.directWarm.median).c_str(),
                        ratio(r.tunnel.median, r.ssh.median).c_str(),
                        first ? std::to_string(l.rounds).c_str() : "");
            first = false;
        }
    }
}

void printPaths(const WanFigures& f, const WanSettings& s) {
    std::printf(
        "\nPer link and congestion control (cc): one stream down and one up of the MiB column, 8 downloads "
        "of "
        "an eighth of it\n"
        "at once; MB/s, the median of the rounds (%d; %d on a lossy link), the paths taking turns, every "
        "stream checked\n"
        "with SHA-256. direct cold: a new connection per stream, timed from its connect; direct warm: %d "
        "connections\n"
        "opened before the first round and kept; tunnel first: the first transfer after protect_start (one "
        "sample);\n"
        "t/warm and t/ssh: the tunnel against direct warm and against ssh -L.\n\n",
        s.rounds, s.lossRounds, 8);
    printTable(f, false, medianCell);
    bool lossy = false;
    for (const WanLinkFigures& l : f.links)
        lossy = lossy || l.link.lossPercent > 0;
    if (lossy) {
        std::printf("\nThe lossy links' spread over the rounds: lowest-highest MB/s\n\n");
        printTable(f, true, rangeCell);
    }
}

void printConnections(const WanFigures& f) {
    std::printf(
        "\nprotect_start (stored account); the congestion control on the link's connections (ss, once the "
        "tunnel, ssh -L\n"
        "and the warm connections were up); every stream's SHA-256\n\n");
    std::printf("%-18s %-6s %14s  %-24s %-24s %s\n", "link (added rtt)", "cc", "protect_start", "client host",
                "service host", "sha256");
    for (const WanLinkFigures& l : f.links) {
        std::printf("%-18s %-6s %11s ms  %-24s %-24s %s\n", linkText(l.link).c_str(), l.congestion.c_str(),
                    cell(l.startMs, 0).c_str(), l.seenClient.c_str(), l.seenService.c_str(),
                    l.checked ? "ok" : "FAILED");
    }
}

std::string gapText(const GapStream& g) {
    return cell(g.longestGapMs, 0) + " ms" + (g.intact ? "" : " (bytes LOST or wrong)");
}

void printLatencyAndSwitch(const WanFigures& f, const WanSettings& s) {
    std::printf(
        "\nRound trips of 64 bytes (p50), and the longest gap in a checked %llu MiB tunnel download without "
        "and with its\n"
        "bound node cut when a quarter arrived; under each link's first congestion control\n\n",
        static_cast<unsigned long long>(s.switchMib));
    std::printf("%-18s %-6s %10s %10s %10s %12s %22s  %s\n", "link (added rtt)", "cc", "direct", "ssh -L",
                "tunnel", "gap, no cut", "gap, node cut", "bound node port before -> after");
    for (const WanLinkFigures& l : f.links) {
        if (!l.latency.measured)
            continue;
        const WanLatencyFigures& m = l.latency;
        std::printf("%-18s %-6s %10s %10s %10s %12s %22s  %s -> %s\n", linkText(l.link).c_str(),
                    l.congestion.c_str(), (cell(m.directWarm.p50Us / 1000, 2) + " ms").c_str(),
                    (cell(m.ssh.p50Us / 1000, 2) + " ms").c_str(),
                    (cell(m.tunnel.p50Us / 1000, 2) + " ms").c_str(), gapText(m.switchOver.baseline).c_str(),
                    gapText(m.switchOver.switched).c_str(), m.switchOver.boundBefore.c_str(),
                    m.switchOver.boundAfter.c_str());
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

std::string spreadJson(const Spread& s) {
    return "{\"median\":" + num(s.median) + ",\"low\":" + num(s.low) + ",\"high\":" + num(s.high) +
           ",\"samples\":" + std::to_string(s.samples) + "}";
}

std::string rttJson(const RoundTrips& r) {
    return "{\"mean_us\":" + num(r.meanUs) + ",\"p50_us\":" + num(r.p50Us) + ",\"p99_us\":" + num(r.p99Us) +
           "}";
}

}  // namespace

void printWanReport(const WanFigures& f, const WanSettings& s) {
    std::printf(
        "\n== protect-wan-bench: the library on one host, the service on another, over an emulated link "
        "==\n");
    std::printf("Machine: %s\nLoad average before: %s; after: %s\nMeasuring took %s s\n", f.machine.c_str(),
                f.loadBefore.c_str(), f.loadAfter.c_str(), cell(f.seconds, 0).c_str());
    printKernel(f);
    printPaths(f, s);
    printConnections(f);
    printLatencyAndSwitch(f, s);
    std::printf("\nLinks as wirefilter reported them:\n");
    for (const WanLinkFigures& l : f.links) {
        if (l.latency.measured)
            std::printf("  %-18s %s\n", linkText(l.link).c_str(), l.linkInfo.c_str());
    }
    std::fflush(stdout);
}

bool writeWanJson(const WanFigures& f, const WanSettings& s, const std::string& path) {
    std::ostringstream j;
    j << "{\"machine\":" << quoted(f.machine) << ",\"load_before\":" << quoted(f.loadBefore)
      << ",\"load_after\":" << quoted(f.loadAfter) << ",\"seconds\":" << num(f.seconds)
      << ",\"settings\":{\"switch_mib\":" << s.switchMib << ",\"round_trips\":" << s.roundTrips
      << ",\"rounds\":" << s.rounds << ",\"loss_rounds\":" << s.lossRounds << "},\"kernel\":{";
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
          << ",\"stream_mib\":" << l.link.streamMib << ",\"congestion\":" << quoted(l.congestion)
          << ",\"seen_client\":" << quoted(l.seenClient) << ",\"seen_service\":" << quoted(l.seenService)
          << ",\"wirefilter\":" << quoted(l.linkInfo) << ",\"protect_start_ms\":" << num(l.startMs)
          << ",\"rounds\":" << l.rounds << ",\"checked\":" << (l.checked ? "true" : "false") << ",\"rows\":{";
        for (size_t k = 0; k < l.rows.size(); ++k) {
            const WanRowFigures& r = l.rows[k];
            j << (k ? "," : "") << quoted(transferKey(r.transfer))
              << ":{\"direct_cold\":" << spreadJson(r.directCold)
              << ",\"direct_warm\":" << spreadJson(r.directWarm) << ",\"ssh\":" << spreadJson(r.ssh)
              << ",\"tunnel\":" << spreadJson(r.tunnel) << ",\"tunnel_first\":" << num(r.tunnelFirst)
              << ",\"tunnel_direct_warm\":" << num(ratioOf(r.tunnel.median, r.directWarm.median))
              << ",\"tunnel_ssh\":" << num(ratioOf(r.tunnel.median, r.ssh.median)) << "}";
        }
        j << "}";
        if (l.latency.measured) {
            const WanLatencyFigures& m = l.latency;
            j << ",\"rtt\":{\"direct\":" << rttJson(m.directWarm) << ",\"ssh\":" << rttJson(m.ssh)
              << ",\"tunnel\":" << rttJson(m.tunnel)
              << "},\"switch\":{\"bound_before\":" << quoted(m.switchOver.boundBefore)
              << ",\"bound_after\":" << quoted(m.switchOver.boundAfter)
              << ",\"baseline\":" << gapJson(m.switchOver.baseline)
              << ",\"switched\":" << gapJson(m.switchOver.switched) << "}";
        }
        j << "}";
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
        if (l.startMs < 0 || l.rows.empty() || !l.checked)
            return false;
        for (const WanRowFigures& r : l.rows) {
            if (r.transfer != Transfer::EightDown && r.tunnelFirst < 0)
                return false;
        }
        const WanLatencyFigures& m = l.latency;
        if (m.measured && (!m.switchOver.baseline.intact || !m.switchOver.switched.intact ||
                           m.directWarm.p50Us < 0 || m.ssh.p50Us < 0 || m.tunnel.p50Us < 0))
            return false;
    }
    return true;
}

}  // namespace bench
