#pragma once

// The figures of one wide-area run, as protect-wan-bench measures them and its report prints them.
// A negative value means "failed" or "not measured".
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Workload.h"

namespace bench {

// One setting of the emulated link: both directions get the same delay, loss and rate.
struct LinkSetting {
    std::string label;       // as given on the command line ("50", "50/1%", "50@20")
    int roundTripMs = 0;     // added to the round trip: half of it each way
    int jitterMs = 0;        // each way, uniformly distributed around the delay
    double lossPercent = 0;  // each way
    double rateMbit = 0;     // each way; 0: as fast as the emulation goes
    uint64_t streamMib = 0;  // one stream's size on this setting
};

// One figure over the rounds: the median and the lowest and highest sample. Negative when a round failed.
struct Spread {
    double median = -1;
    double low = -1;
    double high = -1;
    int samples = 0;
};

// The rows of the table: what one measurement moves.
enum class Transfer { Down, Up, EightDown };

// One transfer on every path over the rounds of one link setting and congestion control.
struct WanRowFigures {
    Transfer transfer = Transfer::Down;
    Spread directCold;  // a fresh connection per stream, timed from its connect
    Spread directWarm;  // the same connection(s) every round, opened before the first
    Spread ssh;
    Spread tunnel;
    double tunnelFirst = -1;  // the first transfer after protect_start (one sample); -1 where not measured
};

// The paths' round trips and the node switch, measured under the first congestion control of a link.
struct WanLatencyFigures {
    bool measured = false;
    RoundTrips directWarm;
    RoundTrips ssh;
    RoundTrips tunnel;
    SwitchFigures switchOver;
};

// One link setting under one congestion control.
struct WanLinkFigures {
    LinkSetting link;
    std::string congestion;  // asked of every connection across the link
    std::string seenClient;  // what `ss` showed on the link's connections, per host ("cubic x11")
    std::string seenService;
    std::string linkInfo;  // wirefilter's own account of the setting
    double startMs = -1;   // protect_start with the stored account
    int rounds = 0;
    bool checked = false;  // every measured stream's SHA-256 came out right, both ways
    std::vector<WanRowFigures> rows;
    WanLatencyFigures latency;
};

struct WanSettings {
    std::vector<LinkSetting> links;
    std::vector<std::string> congestion = {"bbr", "cubic"};
    uint64_t mib = 32;        // one stream's size where the rate does not ask for less
    uint64_t switchMib = 16;  // the checked download under which the node is cut
    int roundTrips = 30;      // after 50 that warm up
    int rounds = 3;           // medians of this many, the paths taking turns
    int lossRounds = 7;       // on a lossy link
};

struct WanFigures {
    std::string machine;
    std::string loadBefore;
    std::string loadAfter;
    double seconds = -1;  // the measuring, from the first link setting to the last
    // sysctl name, client host's value, service host's value
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> kernel;
    std::vector<std::string> changed;  // the settings scripts/bench --wan set in its namespaces
    std::vector<WanLinkFigures> links;
};

}  // namespace bench
