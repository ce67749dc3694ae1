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

// Bursts of short connections (connect, 5 bytes echoed, close) straight to the echo target and through
// the tunnel's echo forward.
struct ShortConnectionFigures {
    int threads = 0;
    double seconds = 0;
    ShortConnections direct;
    ShortConnections tunnel;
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
