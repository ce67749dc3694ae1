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

struct WanPathFigures {
    std::string name;
    bool checked = false;  // one upload and one download with SHA-256 came out right
    double downMBps = -1;
    double upMBps = -1;
    double streams8MBps = -1;  // eight downloads at once, all bytes over the time of the last
    RoundTrips rtt;
    double objectMs = -1;  // an 8 MiB download, connect to last byte
};

struct WanLinkFigures {
    LinkSetting link;
    std::string linkInfo;               // wirefilter's own account of the setting
    double startMs = -1;                // protect_start with the stored account
    std::vector<WanPathFigures> paths;  // "direct" first: the baseline of every ratio
    SwitchFigures switchOver;
};

struct WanSettings {
    std::vector<LinkSetting> links;
    uint64_t mib = 32;        // one stream's size where the rate does not ask for less
    uint64_t objectMib = 8;   // the object whose time is measured
    uint64_t switchMib = 16;  // the checked download under which the node is cut
    int roundTrips = 30;      // after 50 that warm up
    int rounds = 3;           // medians of this many, the paths taking turns
};

struct WanFigures {
    std::string machine;
    std::string loadBefore;
    std::string loadAfter;
    // sysctl name, client host's value, service host's value
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> kernel;
    std::vector<std::string> changed;  // the settings scripts/bench --wan set in its namespaces
    std::vector<WanLinkFigures> links;
};

}  // namespace bench
