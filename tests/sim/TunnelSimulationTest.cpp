// The tunnel core against the node model, over many seeds: every rule checked after every step of every
// run (docs/testing.md, "The tunnel simulation"). PROTECT_SIM_SEEDS sets how many seeds run,
// PROTECT_SIM_FIRST the first one, PROTECT_SIM_SEED replays one, PROTECT_SIM_FAULT plants a fault in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "jx/core/RandomSource.h"
#include "sim/Simulation.h"

namespace tunnel::sim {
namespace {

// Seeds a CI run takes in all, spread over the shards below so CTest runs them side by side, sized so
// that each build's run takes about half a minute on two cores: the optimised build is several times
// faster than a debug one, and an emulated target several times slower.
#ifdef NDEBUG
constexpr uint64_t kDefaultSeeds = 20000;
#else
constexpr uint64_t kDefaultSeeds = 6000;
#endif
constexpr uint64_t kEmulatedSeeds = 1000;
constexpr int kShards = 4;
// Seeds a planted fault may take before it counts as missed.
constexpr uint64_t kPlantedBudget = 3000;
constexpr int kFailuresShown = 3;

uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The core draws channel ids from the core's random source, in a generator each thread seeds once.
// Each run goes on a thread of its own with that source fed from the run's seed, so the ids, and with
// them every order that follows from them, replay too.
std::mt19937_64 g_idSource;

void seededSource(void* bytes, size_t count) {
    auto* out = static_cast<uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(g_idSource());
}

SimOutcome runSeed(uint64_t seed, PlantedFault fault) {
    g_idSource.seed(seed ^ 0x5eed5eed5eed5eedull);
    jx::core::setRandomSource(&seededSource);
    SimOutcome outcome;
    std::thread run([&]() { outcome = simulate(seed, fault); });
    run.join();
    jx::core::setRandomSource(nullptr);
    return outcome;
}

std::string replayLine(uint64_t seed, PlantedFault fault) {
    std::string line = "PROTECT_SIM_SEED=" + std::to_string(seed);
    if (fault != PlantedFault::None)
        line += std::string(" PROTECT_SIM_FAULT=") + faultName(fault);
    return line +
           " build-test/bin/tunnel_simulation --gtest_filter=Shards/TunnelSimulationSeeds.KeepEveryRule/0";
}

PlantedFault faultFromEnv() {
    const char* text = std::getenv("PROTECT_SIM_FAULT");
    if (!text)
        return PlantedFault::None;
    for (PlantedFault f :
         {PlantedFault::DeliverDuplicate, PlantedFault::ForgetResend, PlantedFault::GrantPastWindow,
          PlantedFault::ReuseLiveId, PlantedFault::DropByteOnReattach})
        if (std::string(text) == faultName(f))
            return f;
    return PlantedFault::None;
}

class TunnelSimulationSeeds : public ::testing::TestWithParam<int> {};

TEST_P(TunnelSimulationSeeds, KeepEveryRule) {
    const int shard = GetParam();
    uint64_t first = envNumber("PROTECT_SIM_FIRST", 1);
    const bool emulated = std::getenv("PROTECT_TEST_EMULATED") != nullptr;
    uint64_t count = envNumber("PROTECT_SIM_SEEDS", emulated ? kEmulatedSeeds : kDefaultSeeds);
    PlantedFault fault = PlantedFault::None;
    if (std::getenv("PROTECT_SIM_SEED")) {
        if (shard != 0)
            GTEST_SKIP() << "one seed replays in shard 0";
        first = envNumber("PROTECT_SIM_SEED", 1);
        count = kShards;  // shard 0 takes the first of them: the one asked for
        fault = faultFromEnv();
    }
    const bool strict = envNumber("PROTECT_SIM_STRICT", 0) != 0;
    int failures = 0;
    int withFindings = 0;
    int64_t steps = 0;
    int64_t attaches = 0;
    int64_t resets = 0;
    int64_t bytes = 0;
    for (uint64_t seed = first + static_cast<uint64_t>(shard); seed < first + count; seed += kShards) {
        const SimOutcome outcome = runSeed(seed, fault);
        steps += outcome.steps;
        attaches += outcome.attaches;
        resets += outcome.resets;
        bytes += outcome.bytes;
        if (!outcome.findings.empty() && ++withFindings <= kFailuresShown) {
            std::cout << "seed " << seed << " found a known fault of the core:";
            for (const std::string& f : outcome.findings)
                std::cout << "\n  " << f;
            std::cout << "\n  replay: " << replayLine(seed, fault) << "\n";
        }
        if (strict && !outcome.findings.empty())
            ADD_FAILURE() << "seed " << seed << ": " << outcome.findings.front();
        if (outcome.violations.empty())
            continue;
        std::string text = "seed " + std::to_string(seed) + " broke a rule (" +
                           std::to_string(outcome.steps) + " steps, " + std::to_string(outcome.virtualMs) +
                           " ms, " + std::to_string(outcome.attaches) + " connections):\n";
        for (const std::string& v : outcome.violations)
            text += "  " + v + "\n";
        ADD_FAILURE() << text << "replay: " << replayLine(seed, fault);
        if (++failures == kFailuresShown)
            break;
    }
    std::cout << "shard " << shard << ": " << steps << " steps, " << attaches << " connections, " << resets
              << " tunnel resets, " << bytes << " bytes delivered, " << withFindings
              << " seeds with known faults\n";
}

INSTANTIATE_TEST_SUITE_P(Shards, TunnelSimulationSeeds, ::testing::Range(0, kShards));

// A seed is a run: the same seed gives the same steps, bytes and findings.
TEST(TunnelSimulation, SeedReplaysTheSameRun) {
    for (uint64_t seed : {7u, 1234u, 99991u}) {
        const SimOutcome a = runSeed(seed, PlantedFault::None);
        const SimOutcome b = runSeed(seed, PlantedFault::None);
        EXPECT_EQ(a.trace, b.trace) << "seed " << seed;
        EXPECT_EQ(a.steps, b.steps) << "seed " << seed;
        EXPECT_EQ(a.bytes, b.bytes) << "seed " << seed;
        EXPECT_EQ(a.virtualMs, b.virtualMs) << "seed " << seed;
        EXPECT_EQ(a.attaches, b.attaches) << "seed " << seed;
        EXPECT_EQ(a.violations, b.violations) << "seed " << seed;
    }
}

struct PlantedRow {
    const char* name;
    PlantedFault fault;
};

void PrintTo(const PlantedRow& row, std::ostream* os) {
    *os << row.name;
}

class PlantedFaultTest : public ::testing::TestWithParam<PlantedRow> {};

// Each planted fault breaks one rule on purpose; some seed within the budget must catch it.
TEST_P(PlantedFaultTest, IsCaught) {
    const PlantedFault fault = GetParam().fault;
    uint64_t seeds = 0;
    SimOutcome caught;
    for (uint64_t seed = 1; seed <= kPlantedBudget; ++seed) {
        ++seeds;
        caught = runSeed(seed, fault);
        if (!caught.violations.empty())
            break;
    }
    ASSERT_FALSE(caught.violations.empty())
        << faultName(fault) << " went unnoticed over " << seeds << " seeds";
    std::cout << faultName(fault) << ": caught by seed " << seeds << " (" << caught.violations.front()
              << ")\n";
    RecordProperty("seeds_to_catch", static_cast<int>(seeds));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlantedFaultTest,
    ::testing::Values(PlantedRow{"deliver_duplicate", PlantedFault::DeliverDuplicate},
                      PlantedRow{"forget_resend", PlantedFault::ForgetResend},
                      PlantedRow{"grant_past_window", PlantedFault::GrantPastWindow},
                      PlantedRow{"reuse_live_id", PlantedFault::ReuseLiveId},
                      PlantedRow{"drop_byte_on_reattach", PlantedFault::DropByteOnReattach}),
    [](const ::testing::TestParamInfo<PlantedRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunnel::sim
