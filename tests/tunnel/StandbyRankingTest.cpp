// The standby's ranking: each node's score counts for 60 s from its own measurement, a selection
// replaces the whole ranking, and a re-measure renews one node's score or takes the node out.
#include "tunnel_client/service/StandbyRanking.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jx/core/Timer.h"
#include "tunnel_client/node/Node.h"

namespace tunnel::test {
namespace {

using jx::core::Timer;

// A move of the held clock, then a re-measure of one node (index, score; -1: it gave none).
struct Step {
    int advanceMs;
    int node = -1;  // -1: no re-measure
    int score = -1;
};

struct RankingRow {
    const char* name;
    std::vector<Step> steps;
    int best;                  // index of best(), -1: none
    std::vector<int> leading;  // indices of leading(3)
};

class StandbyRankingTest : public ::testing::TestWithParam<RankingRow> {
  protected:
    void SetUp() override { Timer::holdTestClock(); }
    void TearDown() override { Timer::resetTestClock(); }
};

TEST_P(StandbyRankingTest, ScoresCountForAMinuteFromTheirOwnMeasurement) {
    const RankingRow& row = GetParam();
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<NodeSelector::Candidate> candidates;
    const int scores[] = {10, 20, 30};
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(std::make_unique<Node>(
            jx::net::SocketAddress(jx::net::IpAddress(0x0A000001u + static_cast<uint32_t>(i << 16)), 1),
            "standard"));
        candidates.push_back({nodes.back().get(), false, scores[i]});
    }
    StandbyRanking ranking;
    ranking.record(candidates);
    for (const Step& step : row.steps) {
        Timer::advanceTestClock(static_cast<uint32_t>(step.advanceMs));
        if (step.node >= 0)
            ranking.update(nodes[static_cast<size_t>(step.node)].get(), step.score);
    }
    const auto indexOf = [&nodes](const Node* node) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].get() == node)
                return static_cast<int>(i);
        }
        return -1;
    };
    const auto none = [](const Node*) { return false; };
    EXPECT_EQ(indexOf(ranking.best(false, none)), row.best);
    std::vector<int> leading;
    for (const Node* node : ranking.leading(3, false, none))
        leading.push_back(indexOf(node));
    EXPECT_EQ(leading, row.leading);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandbyRankingTest,
    ::testing::Values(
        RankingRow{"FreshGivesTheBest", {}, 0, {0, 1, 2}},
        RankingRow{"JustUnderAMinuteIsRecent", {{StandbyRanking::kRecentMs - 1}}, 0, {0, 1, 2}},
        RankingRow{"AMinuteOldGivesNoneButKeepsTheOrder", {{StandbyRanking::kRecentMs}}, -1, {0, 1, 2}},
        RankingRow{"ARenewedScoreStaysRecentAlone", {{30000, 1, 25}, {30000}}, 1, {0, 1, 2}},
        RankingRow{"ARenewalRanksTheNodeAsFound", {{0, 0, 50}}, 1, {1, 2, 0}},
        RankingRow{"ARenewalWithoutAScoreTakesTheNodeOut", {{0, 0, -1}}, 1, {1, 2}},
        RankingRow{"ThoseRenewedLastStandWhenTheOthersAged", {{50000, 2, 30}, {20000}}, 2, {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunnel::test
