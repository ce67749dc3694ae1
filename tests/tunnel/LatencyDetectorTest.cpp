#include "tunnel_client/client/LatencyDetector.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"

namespace tunnel::test {
namespace {

using jx::core::Timer;

struct ScoreRow {
    const char* name;
    std::vector<int> samples;
    int score;
};

class LatencyScoreTest : public ::testing::TestWithParam<ScoreRow> {};

// For 10 and 40 the mean is 25 and half the spread is 15, capped at 7.5, so 32.5 rounds to 33. For
// 10 and 12 it is 11 + 1 = 12. No samples give -1, which keeps them apart from a true 0. Two
// INT_MAX samples must not overflow, neither in the sum nor in the result.
TEST_P(LatencyScoreTest, MeanPushedUpByHalfTheSpreadAtMostSevenAndAHalf) {
    EXPECT_EQ(LatencyDetector::scoreOf(GetParam().samples), GetParam().score);
}

INSTANTIATE_TEST_SUITE_P(Samples, LatencyScoreTest,
                         ::testing::Values(ScoreRow{"None", {}, -1}, ScoreRow{"Equal", {10, 10, 10}, 10},
                                           ScoreRow{"SpreadCapped", {10, 40}, 33},
                                           ScoreRow{"SmallSpread", {10, 12}, 12}, ScoreRow{"Zero", {0}, 0},
                                           ScoreRow{"NearTheLimit", {INT_MAX, INT_MAX}, INT_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

class LatencyDetectorTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Destroyed first, so that no running detector sees the clock jump back.
        detector.reset();
        Timer::resetTestClock();
    }
    // Construction alone starts the measurement, so the node's handlers must be in place before
    // the selector is next pumped.
    void start(int queries = 20) {
        detector = std::make_unique<LatencyDetector>(&selector, node.address(), LoginInfo{"tok", "1.0"}, -7,
                                                     queries);
    }
    bool finished() {
        return pumpUntil(selector, [this] { return !detector->isRunning(); });
    }

    jx::net::SocketEventSelector selector{1000};
    FakeNode node{&selector};
    std::unique_ptr<LatencyDetector> detector;
};

TEST_F(LatencyDetectorTest, AsksTwentyQuestionsAndAddsTheRoundTrip) {
    serveLogin(node);
    node.handlers["latency_query"] = [&](const Dict& request) {
        EXPECT_EQ(text(request["target_id"]), "-7");
        Timer::advanceTestClock(30);  // the answer takes 30 ms more
        return Dict{{"latency", Binary("5")}};
    };
    // The run is timed on the detector's own clock: each round trip is a difference of two of its
    // ticks taken inside the run, so no rounding of the millisecond tick makes one longer than the run.
    const uint32_t began = Timer::now();
    start();
    ASSERT_TRUE(finished());
    // A loaded machine stretches the real round trips; none can take longer than the whole run.
    const int32_t realMs = static_cast<int32_t>(Timer::now() - began) - 20 * 30;
    EXPECT_EQ(node.count("latency_query"), 20);
    ASSERT_EQ(detector->samples().size(), 20u);
    for (int sample : detector->samples()) {
        EXPECT_GE(sample, 35);
        EXPECT_LE(sample, 35 + realMs) << "the added 30 ms count once";
    }
    EXPECT_EQ(detector->lastError().code, 0);
    EXPECT_TRUE(pumpUntil(selector, [&] { return node.closed; }))
        << "the connection ends with the measurement";
}

TEST_F(LatencyDetectorTest, TheNextQuestionWaitsForTheAnswer) {
    serveLogin(node);
    int answered = 0;
    node.handlers["latency_query"] = [&](const Dict&) {
        // The third answer still goes out. The fourth question is then counted by the node but
        // gets no reply, which leaves the detector waiting with three samples.
        if (++answered == 3)
            node.mute.insert("latency_query");
        return Dict{{"latency", Binary("5")}};
    };
    start();
    ASSERT_TRUE(pumpUntil(selector, [&] { return node.count("latency_query") == 4; }));
    // Questions sent on a timer instead of after an answer would show up during this wait.
    pumpFor(selector, 200);
    EXPECT_EQ(node.count("latency_query"), 4);
    EXPECT_TRUE(detector->isRunning());
    EXPECT_EQ(detector->samples().size(), 3u);
    EXPECT_GE(detector->score(), 5) << "scores exist while the measurement goes on";
}

TEST_F(LatencyDetectorTest, ANegativeAnswerDropsEverySample) {
    serveLogin(node);
    int answered = 0;
    node.handlers["latency_query"] = [&](const Dict&) {
        // Three good answers come first, so the empty sample list afterwards shows that the
        // negative one discards them instead of merely ending the run.
        return Dict{{"latency", Binary(++answered < 4 ? "5" : "-1")}};
    };
    start();
    ASSERT_TRUE(finished());
    EXPECT_EQ(node.count("latency_query"), 4);
    EXPECT_TRUE(detector->samples().empty());
    EXPECT_EQ(detector->score(), -1);
    EXPECT_EQ(detector->lastError().code, -1);
    EXPECT_EQ(detector->lastError().message.utf8(), "No nats are ready!");
}

TEST_F(LatencyDetectorTest, ARefusedLoginKeepsTheNodesErrorWhenTheConnectionThenCloses) {
    node.handlers["zero_make"] = [](const Dict&) { return Dict{{"zero_id", Binary("z")}}; };
    node.handlers["zero_login"] = [](const Dict&) {
        return Dict{{"error_code", Binary("401")}, {"error_msg", Binary("Login refused")}};
    };
    start();
    ASSERT_TRUE(finished());
    node.abort();
    pumpFor(selector, 50);
    EXPECT_EQ(detector->lastError().code, 401);
    EXPECT_EQ(detector->lastError().message.utf8(), "Login refused");
    EXPECT_EQ(detector->score(), -1);
}

TEST(LatencyDetectorConnectTest, ARefusedConnectionFailsWithoutAMessage) {
    jx::net::SocketEventSelector selector(1000);
    uint16_t port;
    {
        // Port 0 lets the system pick a free port. The acceptor is gone at the end of the block,
        // so nothing listens there when the detector connects.
        jx::net::TcpSocketAccepter closed(&selector, loopback(0));
        port = closed.localAddress().port();
    }
    LatencyDetector detector(&selector, loopback(port), LoginInfo{"tok", "1.0"}, 1, 20);
    ASSERT_TRUE(pumpUntil(selector, [&] { return !detector.isRunning(); }));
    EXPECT_EQ(detector.lastError().code, -1);
    EXPECT_TRUE(detector.lastError().message.isEmpty());
}

}  // namespace
}  // namespace tunnel::test
