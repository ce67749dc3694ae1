#pragma once

#include <functional>
#include <vector>

#include "jx/core/Timer.h"
#include "tunnel_client/node/NodeSelector.h"

namespace tunnel {

class Node;

// The scores of a tunnel client's last node measurement, so that a node can take the tunnel the
// moment the bound one fails instead of after a new measurement. A ranking older than 60 s is not
// used: latencies move, and a stale winner could be far from the best. Each measurement replaces the
// whole ranking; nodes it found no score for are not in it. The nodes are borrowed from the
// NodeManager, which never removes one. Selector thread only.
class StandbyRanking {
  public:
    static constexpr int kRecentMs = 60000;

    StandbyRanking() = default;
    StandbyRanking(const StandbyRanking&) = delete;
    StandbyRanking& operator=(const StandbyRanking&) = delete;

    // The candidates of a finished selection, scored or not.
    void record(const std::vector<NodeSelector::Candidate>& candidates);
    // The node a selection would pick among the recorded ones that `excluded` lets through, in the same
    // order of classes (bandwidth nodes first when asked for) and scores; null when the ranking is older
    // than 60 s or none is left.
    Node* best(bool bandwidth, const std::function<bool(const Node*)>& excluded) const;

  private:
    std::vector<NodeSelector::Candidate> m_scored;  // score >= 0 only
    jx::core::Timer m_age{kRecentMs};
};

}  // namespace tunnel
