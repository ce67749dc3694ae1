// The node's grant tuning: the same rule as a client's receive window, on the node's own clock. A
// client that keeps up over a lossy link grows the window; a slow target does not.
#include "node/GrantTuner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace testbed {
namespace {

constexpr int32_t kFirst = 131072;

// A client 50 ms away that sends all the credit it has at once, over a link that loses a packet in one
// of `lossOneIn` ms at random (the same each run): what would arrive within a round trip and a quarter
// after it waits for the resend. The target takes at most `perMs` bytes a millisecond (0: all).
int64_t upload(GrantTuner& tuner, int64_t perMs, int lossOneIn, int64_t* window) {
    constexpr int64_t kRtt = 50;
    std::deque<std::pair<int64_t, int64_t>> inFlight;  // arrival time, bytes
    uint64_t random = 1;
    int64_t heldUntil = 0, received = 0, taken = 0;
    inFlight.emplace_back(kRtt, tuner.open(0));
    for (int64_t now = 1; now <= 3000; ++now) {
        random = random * 6364136223846793005u + 1442695040888963407u;
        if (lossOneIn > 0 && (random >> 33) % lossOneIn == 0)
            heldUntil = std::max(heldUntil, now + kRtt + kRtt / 4);
        while (!inFlight.empty() && inFlight.front().first <= now && heldUntil <= now) {
            tuner.received(inFlight.front().second, now);
            received += inFlight.front().second;
            inFlight.pop_front();
        }
        int64_t take = perMs > 0 ? std::min(received - taken, perMs) : received - taken;
        while (take > 0) {
            const int64_t piece = std::min<int64_t>(take, 16384);
            take -= piece;
            taken += piece;
            if (const int32_t grant = tuner.consumed(piece, now))
                inFlight.emplace_back(now + kRtt, grant);
        }
    }
    *window = tuner.window();
    return taken;
}

TEST(GrantTunerTest, GrowsOnlyForATargetThatKeepsUp) {
    struct Row {
        const char* name;
        int64_t perMs;
        int lossOneIn;
        int64_t expectWindow;
    };
    const Row rows[] = {
        {"fast target", 0, 0, GrantTuner::kMaxWindow},
        {"fast target over a lossy link", 0, 80, GrantTuner::kMaxWindow},
        // A window per four round trips.
        {"slow target", kFirst / 200, 0, kFirst},
        {"slow target over a lossy link", kFirst / 200, 80, kFirst},
    };
    for (const Row& row : rows) {
        GrantTuner tuner(kFirst, nullptr);
        int64_t window = 0;
        upload(tuner, row.perMs, row.lossOneIn, &window);
        EXPECT_EQ(window, row.expectWindow) << row.name;
    }
}

// Losses make a window take longer than two of the shortest round trips; against the smoothed round
// trip the window still grows as far as a target taking 8 MB/s needs.
TEST(GrantTunerTest, ATargetThatKeepsUpOverALossyLinkIsNotHeldBackByTheWindow) {
    GrantTuner tuner(kFirst, nullptr);
    int64_t window = 0;
    EXPECT_GE(upload(tuner, 8192, 80, &window), 8192 * 3000 * 9 / 10);
}

// A new channel of a tunnel whose channel grew starts at the window learned, taken from the budget and
// given back at its end; not used again, the learned window halves every hold.
TEST(GrantTunerTest, ANewChannelStartsAtTheWindowItsTunnelLearnedHalvedOnceOld) {
    GrantBudget budget;
    GrantHistory history;
    int64_t learned = 0;
    {
        GrantTuner first(kFirst, &budget, &history);
        upload(first, 0, 0, &learned);
    }
    ASSERT_EQ(learned, GrantTuner::kMaxWindow);
    ASSERT_EQ(budget.used, 0);
    constexpr int64_t kUploadEnd = 3000;  // the node clock when the upload ended
    struct Row {
        const char* name;
        int64_t idleMs;
        int64_t expectWindow;
    };
    const Row rows[] = {
        {"within the hold", GrantHistory::kHoldMs / 2, learned},
        {"one hold old", GrantHistory::kHoldMs + 1000, learned / 2},
        {"long idle", 20 * GrantHistory::kHoldMs, kFirst},
    };
    for (const Row& row : rows) {
        GrantTuner next(kFirst, &budget, &history);
        EXPECT_EQ(next.open(kUploadEnd + row.idleMs), row.expectWindow) << row.name;
        EXPECT_EQ(budget.used, row.expectWindow - kFirst) << row.name;
        next.release();
        EXPECT_EQ(budget.used, 0) << row.name;
    }
}

// Targets that read nothing make the node hold at most a first grant per channel plus the budget.
TEST(GrantTunerTest, ChannelsStartingAtTheLearnedWindowShareTheBudget) {
    GrantBudget budget;
    budget.limit = 3 * GrantTuner::kMaxWindow;
    GrantHistory history;
    history.note(GrantTuner::kMaxWindow, 0);
    std::vector<std::unique_ptr<GrantTuner>> tuners;
    int64_t granted = 0;
    for (int i = 0; i < 6; ++i) {
        tuners.push_back(std::make_unique<GrantTuner>(kFirst, &budget, &history));
        granted += tuners.back()->open(0);
        EXPECT_GT(tuners.back()->window(), kFirst) << "channels opened together share the budget: " << i;
    }
    EXPECT_LE(budget.used, budget.limit);
    EXPECT_EQ(granted, 6 * kFirst + budget.used);
    EXPECT_LE(granted, 6 * kFirst + budget.limit);
}

// A grant goes once the window is a step ahead of what was granted: a quarter of the window, at least
// kGrantStep.
TEST(GrantTunerTest, GrantStepsAreAQuarterOfTheWindow) {
    struct Row {
        const char* name;
        int32_t first;
        int64_t step;
    };
    const Row rows[] = {
        {"small window", 32768, GrantTuner::kGrantStep},
        {"first window", kFirst, kFirst / 4},
        {"largest window", static_cast<int32_t>(GrantTuner::kMaxWindow), GrantTuner::kMaxWindow / 4},
    };
    for (const Row& row : rows) {
        GrantTuner tuner(row.first, nullptr);
        tuner.open(0);
        tuner.received(row.first, 1);
        EXPECT_EQ(tuner.consumed(row.step - 1, 1), 0) << row.name;
        EXPECT_EQ(tuner.consumed(1, 1), row.step) << row.name;
    }
}

}  // namespace
}  // namespace testbed
