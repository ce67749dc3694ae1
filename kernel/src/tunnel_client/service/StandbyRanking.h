#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "jx/core/Timer.h"
#include "tunnel_client/node/NodeSelector.h"

namespace tunnel {

class Node;

// The scores of a tunnel client's last node measurement, so that a node can take the tunnel the
// moment the bound one fails instead of after a new measurement. A score older than 60 s is not
// used: latencies move, and a stale winner could be far from the best. Each selection replaces the
// whole ranking; nodes it found no score for are not in it. A re-measure of one node while the tunnel
// is bound (StandbyRemeasure) renews that node's score alone, or takes the node out when it found none.
// The nodes are borrowed from the NodeManager, which never removes one. Selector thread only.
class StandbyRanking {
  public:
    static constexpr int kRecentMs = 60000;

    StandbyRanking() = default;
    StandbyRanking(const StandbyRanking&) = delete;
    StandbyRanking& operator=(const StandbyRanking&) = delete;

    // The candidates of a finished selection, scored or not.
    void record(const std::vector<NodeSelector::Candidate>& candidates);
    // A node of the ranking measured again: its score now, or -1 when it gave none. A node not in the
    // ranking is left out.
    void update(const Node* node, int score);
    // The node a selection would pick among the recorded ones with a score at most 60 s old that
    // `excluded` lets through, in the same order of classes (bandwidth nodes first when asked for) and
    // scores; null when none is left.
    Node* best(bool bandwidth, const std::function<bool(const Node*)>& excluded) const;
    // Up to `count` nodes in the order best() would give them, whatever the age of their scores.
    std::vector<Node*> leading(size_t count, bool bandwidth,
                               const std::function<bool(const Node*)>& excluded) const;

  private:
    struct Entry {
        NodeSelector::Candidate candidate;  // score >= 0
        jx::core::Timer age{kRecentMs};
    };

    Node* _best(bool bandwidth, bool recentOnly, const std::function<bool(const Node*)>& excluded) const;

    std::vector<Entry> m_scored;  // in the selection's order of candidates, which breaks ties
};

}  // namespace tunnel
