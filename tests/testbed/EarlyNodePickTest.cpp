// A selection over reference nodes ends before its 500 ms evaluation once its pick is decided, and that
// pick is the one the 500 ms evaluation makes: the same nodes measured again, with a node that never
// answers keeping that selection to its first evaluation, give the same winner.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "ClientTestbed.h"
#include "node/Fault.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/node/NodeSelector.h"
#include "tunnel_client/service/NodeSelectService.h"

namespace testbed {
namespace {

class EarlyNodePickTest : public ClientTestbed {
  protected:
    enum { kQuiet = 3 };
    // Latencies close together and far apart; the last node, when it is a black hole, never answers.
    EarlyNodePickTest() {
        m_nodePorts = {
            {0, 12, "127.10.0.1"}, {0, 10, "127.11.0.1"}, {0, 40, "127.12.0.1"}, {0, 5, "127.13.0.1"}};
    }
};

TEST_F(EarlyNodePickTest, TheEarlyPickIsTheFirstEvaluationsPick) {
    // Without its fastest node the list holds a close race (12 and 10 ms) and a clear loser (40 ms).
    startClient();
    m_node->setFault(kQuiet, Fault::NegativeLatency, true);
    int early = 0;
    const int earlyPick = selectAlone(&early);
    m_node->clearFaults(kQuiet);
    m_node->setFault(kQuiet, Fault::Blackhole, true);
    int full = 0;
    const int fullPick = selectAlone(&full);
    std::printf("[ pick     ] early: node %d after %d ms; at the first evaluation: node %d after %d ms\n",
                earlyPick, early, fullPick, full);
    EXPECT_EQ(earlyPick, 1) << "the best latency";
    EXPECT_EQ(earlyPick, fullPick);
    EXPECT_LT(early, tunnel::NodeSelector::kCheckMs) << "the pick was decided before the first evaluation";
    EXPECT_GE(full, tunnel::NodeSelector::kCheckMs);
}

}  // namespace
}  // namespace testbed
