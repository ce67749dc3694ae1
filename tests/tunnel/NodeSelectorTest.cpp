#include "tunnel_client/node/NodeSelector.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"
#include "tunnel_client/TunnelClient.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/service/NodeSelectService.h"

namespace tunnel::test {
namespace {

using jx::core::String;
using jx::core::Timer;

jx::net::SocketAddress address(const char* text, uint16_t port) {
    return jx::net::SocketAddress(jx::net::IpAddress(String(text)), port);
}

// The first and last octets and the port stay readable; the two middle octets become one star
// each, whatever their length.
TEST(NodeSelectorTest, MasksTheMiddleOfTheAddress) {
    EXPECT_EQ(maskedAddress(address("203.0.113.7", 8443)).utf8(), "203.*.*.7:8443");
    EXPECT_EQ(maskedAddress(address("127.10.0.1", 1)).utf8(), "127.*.*.1:1");
}

// One candidate of a table row: type, last resort, score, and whether the node failed itself.
struct Entry {
    const char* type;
    bool lastResort;
    int score;
    bool failed = false;
};

struct ChoiceRow {
    const char* name;
    std::vector<Entry> entries;
    bool bandwidth;
    int chosen;  // index into entries, -1 for none
    // The complete log in order, so a row also fails when a candidate is compared that should have
    // been passed over.
    std::vector<std::string> lines;
};

class NodeChoiceTest : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(NodeChoiceTest, ClassOrderThenScoreThenTheFirstOfEquals) {
    const ChoiceRow& row = GetParam();
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<NodeSelector::Candidate> candidates;
    for (size_t i = 0; i < row.entries.size(); ++i) {
        nodes.push_back(
            std::make_unique<Node>(address("10.1.2.3", static_cast<uint16_t>(i + 1)), row.entries[i].type));
        candidates.push_back({nodes.back().get(), row.entries[i].lastResort, row.entries[i].score, 0, false,
                              row.entries[i].failed});
    }
    std::vector<std::string> lines;
    Node* chosen =
        NodeSelector::choose(candidates, row.bandwidth, [&](const String& l) { lines.push_back(l.utf8()); });
    EXPECT_EQ(chosen, row.chosen < 0 ? nullptr : nodes[static_cast<size_t>(row.chosen)].get());
    EXPECT_EQ(lines, row.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NodeChoiceTest,
    ::testing::Values(
        ChoiceRow{"StandardBeforeDefenceFirstOfEquals",
                  {{"standard", false, 40}, {"standard", false, 40}, {"defence", false, 5}},
                  false,
                  0,
                  {" [Selector] Compare 10.*.*.3:1 40ms for standard",
                   " [Selector] Compare 10.*.*.3:2 40ms for standard"}},
        ChoiceRow{"EmptyTypeIsStandardAndTheSmallestWins",
                  {{"", false, 30}, {"standard", false, 20}},
                  false,
                  1,
                  {" [Selector] Compare 10.*.*.3:1 30ms for standard",
                   " [Selector] Compare 10.*.*.3:2 20ms for standard"}},
        ChoiceRow{"BandwidthOnlyWhenAskedFor",
                  {{"bandwidth", false, 1}, {"standard", false, 50}},
                  false,
                  1,
                  {" [Selector] Compare 10.*.*.3:2 50ms for standard"}},
        ChoiceRow{"BandwidthFirstWhenAskedFor",
                  {{"standard", false, 1}, {"bandwidth", false, 50}},
                  true,
                  1,
                  {" [Selector] Compare 10.*.*.3:2 50ms for bandwidth"}},
        ChoiceRow{
            "BandwidthWithoutScoreFallsToStandard",
            {{"bandwidth", false, -1}, {"standard", false, 50}},
            true,
            1,
            {" [Selector] No valid bandwidth nodes", " [Selector] Compare 10.*.*.3:2 50ms for standard"}},
        ChoiceRow{"DefenceWhenNoStandardHasAScore",
                  {{"standard", false, -1}, {"defence", false, 9}},
                  false,
                  1,
                  {" [Selector] No valid standard nodes", " [Selector] Compare 10.*.*.3:2 9ms for defence"}},
        ChoiceRow{"LastResortOnlyWhenNoOrdinaryNodeHasAScore",
                  {{"standard", false, 80}, {"standard", true, 1}},
                  false,
                  0,
                  {" [Selector] Compare 10.*.*.3:1 80ms for standard"}},
        ChoiceRow{"LastResortOfAnyType",
                  {{"standard", false, -1}, {"bandwidth", true, 7}, {"backup", true, 3}},
                  false,
                  2,
                  {" [Selector] No valid standard nodes", " [Selector] No valid defence nodes",
                   " [Selector] Compare 10.*.*.3:2 7ms for backup",
                   " [Selector] Compare 10.*.*.3:3 3ms for backup"}},
        ChoiceRow{"AFailedNodeAfterItsNeighboursWhateverItsScore",
                  {{"standard", true, 5, true}, {"standard", true, 60}, {"defence", true, 40}},
                  false,
                  2,
                  {" [Selector] No valid standard nodes", " [Selector] No valid defence nodes",
                   " [Selector] Compare 10.*.*.3:1 5ms for backup",
                   " [Selector] Compare 10.*.*.3:2 60ms for backup",
                   " [Selector] Compare 10.*.*.3:3 40ms for backup"}},
        ChoiceRow{"AFailedNodeWhenNoNeighbourHasAScore",
                  {{"standard", true, -1}, {"standard", true, 50, true}, {"standard", true, 5, true}},
                  false,
                  2,
                  {" [Selector] No valid standard nodes", " [Selector] No valid defence nodes",
                   " [Selector] Compare 10.*.*.3:2 50ms for backup",
                   " [Selector] Compare 10.*.*.3:3 5ms for backup"}},
        ChoiceRow{"UnknownTypeNeverChosenUnlessLastResort",
                  {{"backup", false, 1}},
                  true,
                  -1,
                  {" [Selector] No valid bandwidth nodes", " [Selector] No valid standard nodes",
                   " [Selector] No valid defence nodes", " [Selector] No valid backup nodes"}},
        ChoiceRow{"ScoreZeroCounts",
                  {{"standard", false, 0}},
                  false,
                  0,
                  {" [Selector] Compare 10.*.*.3:1 0ms for standard"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One node of an early-decision row: type, last resort, score, answers, still measuring.
struct Measured {
    const char* type;
    bool lastResort;
    int score;
    int samples;
    bool measuring;
};

struct EarlyRow {
    const char* name;
    std::vector<Measured> nodes;
    bool bandwidth;
    int decided;  // index into nodes, -1 while the 500 ms evaluation must decide
};

class EarlyDecisionTest : public ::testing::TestWithParam<EarlyRow> {};

// A pick decided early is the one the evaluation makes of the same scores; otherwise nothing is.
TEST_P(EarlyDecisionTest, DecidesOnlyWhenNoMeasurementUnderWayCouldChangeThePick) {
    const EarlyRow& row = GetParam();
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<NodeSelector::Candidate> candidates;
    for (size_t i = 0; i < row.nodes.size(); ++i) {
        const Measured& m = row.nodes[i];
        nodes.push_back(std::make_unique<Node>(address("10.1.2.3", static_cast<uint16_t>(i + 1)), m.type));
        candidates.push_back({nodes.back().get(), m.lastResort, m.score, m.samples, m.measuring});
    }
    Node* decided = NodeSelector::decidedEarly(candidates, row.bandwidth);
    EXPECT_EQ(decided, row.decided < 0 ? nullptr : nodes[static_cast<size_t>(row.decided)].get());
    if (decided) {
        EXPECT_EQ(decided, NodeSelector::choose(candidates, row.bandwidth, [](const String&) {}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EarlyDecisionTest,
    ::testing::Values(EarlyRow{"EveryRivalAnsweredEnoughAndScoresHigher",
                               {{"standard", false, 20, 3, true},
                                {"standard", false, 60, 3, true},
                                {"defence", false, 40, 1, true}},
                               false,
                               0},
                      EarlyRow{"TheBestHasTooFewAnswers",
                               {{"standard", false, 5, 2, true}, {"standard", false, 20, 3, true}},
                               false,
                               -1},
                      EarlyRow{"ARivalHasTooFewAnswers",
                               {{"standard", false, 5, 3, true}, {"standard", false, 20, 2, true}},
                               false,
                               -1},
                      EarlyRow{"ARivalHasNotAnswered",
                               {{"standard", false, 5, 9, false}, {"standard", false, -1, 0, true}},
                               false,
                               -1},
                      EarlyRow{"ARivalThatEndedWithoutAScoreIsOut",
                               {{"standard", false, -1, 0, false}, {"standard", false, 5, 3, true}},
                               false,
                               1},
                      EarlyRow{"AnEqualScoreWaits",
                               {{"standard", false, 5, 3, true}, {"standard", false, 5, 3, true}},
                               false,
                               -1},
                      EarlyRow{"APreferredClassStillMeasuringWaits",
                               {{"standard", false, 5, 3, true}, {"bandwidth", false, -1, 0, true}},
                               true,
                               -1},
                      EarlyRow{"BandwidthNodesNotAskedForAreNoRivals",
                               {{"standard", false, 5, 3, true}, {"bandwidth", false, -1, 0, true}},
                               false,
                               0},
                      EarlyRow{"LessPreferredClassesAreNoRivals",
                               {{"defence", false, -1, 0, true},
                                {"standard", false, 30, 3, true},
                                {"standard", true, -1, 0, true}},
                               false,
                               1},
                      EarlyRow{"ALastResortWaitsForOrdinaryNodes",
                               {{"standard", false, -1, 0, true}, {"standard", true, 5, 3, true}},
                               false,
                               -1},
                      EarlyRow{"NoScoreDecidesNothing", {{"standard", false, -1, 0, true}}, false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A live selection over scripted nodes.
class NodeSelectorRunTest : public ::testing::Test {
  protected:
    void TearDown() override {
        selection.reset();
        Timer::resetTestClock();
    }
    void start(const std::vector<Node*>& ordinary, const std::vector<Node*>& lastResort = {}) {
        selection = std::make_unique<NodeSelector>(&selector, ordinary, lastResort, std::vector<Node*>{},
                                                   LoginInfo{"tok", "1.0"}, 9, false, nullptr);
        selection->onSelected = [this](Node* node) { selected.push_back(node); };
        selection->onFailed = [this](const Error& error) { failures.push_back(error); };
    }
    // Runs the selector and ticks the selection until it finished.
    bool run(int timeoutMs = 3000) {
        return pumpUntil(
            selector,
            [this] {
                selection->tick();
                return !selection->isRunning();
            },
            timeoutMs);
    }

    jx::net::SocketEventSelector selector{1000};
    std::unique_ptr<NodeSelector> selection;
    std::vector<Node*> selected;
    std::vector<Error> failures;
};

struct FirstPickRow {
    const char* name;
    bool slowAnswers;  // the slow node answers its queries (else it never does)
    bool beforeTheFirstEvaluation;
};

class FirstPickTest : public NodeSelectorRunTest, public ::testing::WithParamInterface<FirstPickRow> {};

// The faster node wins either way; the selection ends before 500 ms only once the slower one has
// answered enough to be out of the running.
TEST_P(FirstPickTest, PicksTheFasterNode) {
    const FirstPickRow& row = GetParam();
    FakeNode slow(&selector);
    FakeNode fast(&selector);
    for (FakeNode* node : {&slow, &fast})
        serveLogin(*node);
    serveLatency(slow, 200);
    serveLatency(fast, 5);
    if (!row.slowAnswers)
        slow.mute.insert("latency_query");
    Node a(slow.address(), "standard");
    Node b(fast.address(), "standard");
    // Both ends on the selection's own clock: its check timer starts no earlier than this tick.
    const uint32_t began = Timer::now();
    start({&a, &b});
    ASSERT_TRUE(run());
    const int32_t took = static_cast<int32_t>(Timer::now() - began);
    if (row.beforeTheFirstEvaluation) {
        EXPECT_LT(took, NodeSelector::kCheckMs);
    } else {
        EXPECT_GE(took, NodeSelector::kCheckMs);
    }
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], &b);
    EXPECT_TRUE(failures.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, FirstPickTest,
                         ::testing::Values(FirstPickRow{"BothAnsweredDecidesAtOnce", true, true},
                                           FirstPickRow{"AQuietNodeCouldStillWin", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The descriptors this process has open.
int openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (::readdir(dir))
        ++count;
    ::closedir(dir);
    return count;
}

// A long node list is measured a few nodes at a time, each place taken by the next node as soon as a
// measurement's connection is gone, so the good node listed last is still reached within the deadline
// with a bounded number of descriptors.
TEST_F(NodeSelectorRunTest, ManyNodesAreMeasuredAFewAtATimeAndTheLastIsReached) {
    // Under emulation every connect costs many times more: fewer nodes still take many rounds of 32,
    // within the selection's 10 s of real time.
    const int kClosing = std::getenv("PROTECT_TEST_EMULATED") ? 2999 : 9999;
    // Nodes that take the connection and end it at once, on every loopback address: each measurement
    // holds a descriptor for a moment (a refused connect would hold none).
    jx::net::TcpSocketAccepter closing(&selector, jx::net::SocketAddress(jx::net::IpAddress(0u), 0));
    closing.onAccepted = [](jx::net::Socket*) {};  // a socket left behind is closed
    const uint16_t port = closing.localAddress().port();
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < kClosing; ++i) {
        const uint32_t host = 0x7F010000u + static_cast<uint32_t>(i);  // 127.1.x.y, one node each
        nodes.push_back(std::make_unique<Node>(jx::net::SocketAddress(jx::net::IpAddress(host), port), ""));
    }
    FakeNode good(&selector);
    serveLogin(good);
    serveLatency(good, 5);
    nodes.push_back(std::make_unique<Node>(good.address(), "standard"));
    std::vector<Node*> list;
    for (const auto& node : nodes)
        list.push_back(node.get());

    const int before = openDescriptors();
    start(list);
    int mostMeasuring = 0;
    int mostDescriptors = 0;
    const bool finished = pumpUntil(
        selector,
        [&] {
            mostMeasuring = std::max(mostMeasuring, selection->measuring());
            mostDescriptors = std::max(mostDescriptors, openDescriptors() - before);
            selection->tick();
            return !selection->isRunning();
        },
        NodeSelector::kDeadlineMs);
    ASSERT_TRUE(finished);
    constexpr int kAtOnce = 32;
    EXPECT_LE(mostMeasuring, kAtOnce);
    // The measuring connections, and the good node's end of its one.
    EXPECT_LE(mostDescriptors, kAtOnce + 1);
    ASSERT_EQ(selected.size(), 1u) << failures.size() << " failures";
    EXPECT_EQ(selected[0], nodes.back().get());
}

TEST_F(NodeSelectorRunTest, EveryNodeUnreachableFailsAsSoonAsTheMeasurementsEnd) {
    FakeNode one(&selector);
    FakeNode two(&selector);
    for (FakeNode* node : {&one, &two}) {
        serveLogin(*node);
        // A negative answer ends a node's measurement with an error, so both nodes are left
        // without a score.
        serveLatency(*node, -1);
    }
    Node a(one.address(), "standard");
    Node b(two.address(), "defence");
    start({&a, &b});
    // Half the deadline is enough only if the selection gives up once the last measurement has
    // ended. The failure then carries the message of a measurement, not an empty one.
    ASSERT_TRUE(run(NodeSelector::kDeadlineMs / 2));
    EXPECT_TRUE(selected.empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message.utf8(), "No nats are ready!");
}

TEST_F(NodeSelectorRunTest, NoNodesFailsAtTheFirstEvaluationWithoutAMessage) {
    // With no node there is no measurement whose error could be passed on, hence the plain -1 and
    // the empty message.
    start({});
    ASSERT_TRUE(run());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, -1);
    EXPECT_TRUE(failures[0].message.isEmpty());
}

TEST_F(NodeSelectorRunTest, ANodeThatNeverAnswersEndsAtTheDeadline) {
    FakeNode quiet(&selector);
    serveLogin(quiet);  // logs in, never answers latency queries
    Node a(quiet.address(), "standard");
    start({&a});
    // Waits until the login is over, so that the latency query is what hangs when the clock moves.
    ASSERT_TRUE(pumpUntil(selector, [&] { return quiet.count("latency_query") == 1; }));
    // The check is now due and no score exists, but an unfinished measurement keeps the selection
    // waiting.
    Timer::advanceTestClock(NodeSelector::kCheckMs);
    selection->tick();
    EXPECT_TRUE(selection->isRunning()) << "a measurement is still under way";
    // This moves the clock past the deadline. The selector is not pumped in between, so it is
    // tick() alone that ends the selection.
    Timer::advanceTestClock(NodeSelector::kDeadlineMs);
    selection->tick();
    EXPECT_FALSE(selection->isRunning());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, -1);
}

// Nodes that take the connection and never say a word hold a measuring place until the idle limit, so
// one selection reaches only the first hundred or so of a long list. Each selection measures the nodes
// whose measurement timed out after the others, so successive ones cover the whole list and reach the
// good node listed last.
TEST(NodeSelectServiceTest, SuccessiveSelectionsCoverALongListOfSilentNodes) {
    constexpr int kSilent = 300;
    jx::net::SocketEventSelector selector{1000};
    jx::net::TcpSocketAccepter silent(&selector, jx::net::SocketAddress(jx::net::IpAddress(0u), 0));
    std::vector<std::unique_ptr<jx::net::Socket>> held;
    silent.onAccepted = [&held](jx::net::Socket* s) {
        held.push_back(std::make_unique<jx::net::Socket>(std::move(*s)));
    };
    RecordingLog log;
    // The client is only the selection's context here: it is never ticked, so it selects nothing itself.
    TunnelClient client(&log, &selector, LoginInfo{"tok", "1.0"}, 9, jx::net::IpAddress(0x7F000001u), "",
                        false);
    for (int i = 0; i < kSilent; ++i) {
        const uint32_t host = 0x7F010000u + static_cast<uint32_t>(i);  // 127.1.x.y
        ASSERT_TRUE(client.addNode(
            jx::net::SocketAddress(jx::net::IpAddress(host), silent.localAddress().port()), ""));
    }
    FakeNode good(&selector);
    serveLogin(good);
    serveLatency(good, 5);
    ASSERT_TRUE(client.addNode(good.address(), "standard"));

    NodeSelectService* service = client.nodeSelectService();
    Node* chosen = nullptr;
    int selections = 0;
    for (; !chosen && selections < 6; ++selections) {
        bool ended = false;
        ASSERT_TRUE(service->select(
            LoginInfo{"tok", "1.0"}, 9, false,
            [&](Node* node) {
                chosen = node;
                ended = true;
            },
            [&](const Error&) { ended = true; }));
        for (int ms = 0; !ended && ms <= NodeSelector::kDeadlineMs + 1000; ms += 500) {
            Timer::advanceTestClock(500);
            pumpFor(selector, 20);
            service->tick();
        }
        ASSERT_TRUE(ended);
        service->tick();  // collects the finished selection and closes its connections
        held.clear();
    }
    ASSERT_NE(chosen, nullptr) << "the good node was not reached in " << selections << " selections";
    EXPECT_EQ(chosen->address(), good.address());
    Timer::resetTestClock();
}

}  // namespace
}  // namespace tunnel::test
