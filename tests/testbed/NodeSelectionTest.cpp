// Node selection against reference nodes in different /16 networks: a node that failed, and its /16
// neighbours, are chosen only when no ordinary node has a score, for 5 minutes, and the node itself only
// after its neighbours.
#include <gtest/gtest.h>

#include <vector>

#include "ClientTestbed.h"
#include "node/Fault.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/service/NodeSelectService.h"

namespace testbed {
namespace {

using jx::core::Timer;

class NodeSelectionTest : public ClientTestbed {
  protected:
    enum { kFailed = 0, kNeighbour = 1, kOther = 2 };
    NodeSelectionTest() {
        m_nodePorts = {{0, 5, "127.10.0.1"}, {0, 10, "127.10.0.2"}, {0, 40, "127.11.0.1"}};
    }
};

TEST_F(NodeSelectionTest, AFailedNodeAndItsNeighboursAreLastResortsForFiveMinutes) {
    startClient();
    EXPECT_EQ(selectAlone(), kFailed) << "the best latency";

    m_client->nodeSelectService()->markFailed(nodeAddress(kFailed));
    EXPECT_EQ(selectAlone(), kOther) << "both 127.10 nodes are last resorts while another node has a score";

    m_node->setFault(kOther, Fault::NegativeLatency, true);
    EXPECT_EQ(selectAlone(), kNeighbour)
        << "no ordinary node has a score: the neighbour, before the better-measured node that failed";
    m_node->clearFaults(kOther);

    // The selections so far took a few seconds of real time as well.
    Timer::advanceTestClock(tunnel::NodeSelectService::kFailedMs - 10000);
    EXPECT_EQ(selectAlone(), kOther);
    Timer::advanceTestClock(10000);
    EXPECT_EQ(selectAlone(), kFailed) << "ordinary again after 5 minutes";
}

}  // namespace
}  // namespace testbed
