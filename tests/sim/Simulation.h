#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/NodeModel.h"

namespace tunnel::sim {

// What one seed's run did and found.
struct SimOutcome {
    std::vector<std::string> violations;  // empty: every check held
    // Faults of the core the run found and went on past; they fail a run only when asked for
    // (PROTECT_SIM_STRICT), so that the other checks keep running until the core is mended.
    std::vector<std::string> findings;
    int64_t steps = 0;
    int64_t virtualMs = 0;
    int channels = 0;
    int attaches = 0;
    int resets = 0;                          // tunnels that died and were reset
    int64_t bytes = 0;                       // payload bytes delivered, both ways
    uint64_t trace = 0xcbf29ce484222325ull;  // a digest of every packet either side sent
};

// Runs the client core against the node model through simulated connections, every choice made by one
// generator seeded with `seed`, and checks the rules after every step and at the end. The same seed and
// fault give the same run.
SimOutcome simulate(uint64_t seed, PlantedFault fault = PlantedFault::None);

const char* faultName(PlantedFault fault);

}  // namespace tunnel::sim
