#pragma once

// The figures of one product-path run, as the benchmark measures them and the report prints them.
// A negative value means "failed" or "not measured".
#include <sys/types.h>

#include <string>
#include <vector>

#include "Workload.h"

namespace bench {

struct PathFigures {
    std::string name;
    uint16_t hashPort = 0;
    uint16_t echoPort = 0;
    pid_t cpuProcess = -1;         // whose CPU is counted per GiB; -1: not counted on this path
    bool cpuWithChildren = false;  // the relay's per-connection processes count too
    bool checked = false;          // SHA-256 both ways came out right
    double upMBps = -1;
    double downMBps = -1;
    double concurrentMBps = -1;
    RoundTrips rtt;
    double upCpuPerGiB = -1;  // CPU seconds per GiB forwarded
    double downCpuPerGiB = -1;
};

// One idle stretch of the host: what it cost while nothing was sent.
struct IdleWindow {
    int connections = 0;  // open through the echo forward during it
    double seconds = 0;
    double cpuSeconds = -1;         // the host's, all threads
    double switchesPerSecond = -1;  // voluntary and involuntary, all threads of the host
};

struct IdleFigures {
    IdleWindow few;   // 10 connections
    IdleWindow many;  // the warm-up connection and `connections` more
    int connections = 0;
    long rssBeforeKiB = -1;
    long rssAfterKiB = -1;
    double perConnectionKiB = -1;
    double seconds = 0;
    double cpuPercent = -1;  // of one core
    bool stillServed = false;
};

// Bursts of short connections (connect, 5 bytes echoed, close) from the same client, one path after the
// other: straight to the echo target, through haproxy and the minimal relay, and through the tunnel's echo
// forward; with protect-host's open descriptors around the tunnel's burst.
struct ShortConnectionPath {
    std::string name;
    ShortConnections figures;
};
struct ShortConnectionFigures {
    int threads = 0;
    int cores = 0;
    double seconds = 0;
    long softLimit = -1;  // the descriptor limit every process of the run inherits
    long hardLimit = -1;
    std::vector<ShortConnectionPath> paths;  // direct first, the tunnel last
    long hostFdsBefore = -1;
    long hostFdsPeak = -1;
    long hostFdsAfter = -1;  // a second after the burst
    const ShortConnections* path(const std::string& name) const {
        for (const ShortConnectionPath& p : paths) {
            if (p.name == name)
                return &p.figures;
        }
        return nullptr;
    }
};

struct EmulatedFigures {
    std::string window;  // the label the host build was given
    int delayMs = 0;     // each way at the node: the round trip grows by twice this
    double startMs = -1;
    double upMBps = -1;
    double downMBps = -1;
};

struct Settings {
    uint64_t mib = 128;
    int roundTrips = 2000;
    int connections = 200;
    int messages = 64;
    int rounds = 3;
    int idleConnections = 1000;
    int idleSeconds = 10;
    uint64_t switchMib = 512;
    uint64_t emulatedMib = 16;
    std::vector<int> delays = {0, 10, 50};
    int shortThreads = 4;
    int shortSeconds = 10;
    bool onlyShort = false;  // the testbed, the anchors and the short connections alone
};

struct ProductFigures {
    std::string machine;
    std::string loadBefore;  // /proc/loadavg at the start and the end of the run
    std::string loadAfter;
    double startMs = -1;    // the first protect_start, which also creates the account
    double restartMs = -1;  // a later one, logging in with the stored account
    bool stopOk = false;
    std::vector<PathFigures> paths;  // direct first: the baseline of every ratio
    SwitchFigures switchOver;
    IdleFigures idle;
    ShortConnectionFigures shortConnections;
    std::vector<EmulatedFigures> emulated;
};

}  // namespace bench
