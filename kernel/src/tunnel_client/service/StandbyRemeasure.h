#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "jx/core/Random.h"
#include "jx/core/Timer.h"
#include "tunnel_client/client/LoginInfo.h"
#include "tunnel_client/node/NodeSelector.h"

namespace jx::net {
class SocketEventSelector;
}

namespace tunnel {

class LatencyDetector;
class Node;
class StandbyRanking;

// Keeps the standby's scores recent while the tunnel is bound and healthy, so that a node that fails
// minutes after the last selection still hands the tunnel on at once. Every 35 to 45 s it measures the
// few best other nodes of the ranking again, a LatencyDetector each with 3 queries, all at once, and
// writes what each gave into the ranking: its new score, or the node out of it when it gave none. A
// round lasts until every measurement ended, 5 s at most. The wait keeps every renewed score below the
// ranking's 60 s even after the longest wait and round; it is drawn anew after every round, so that
// devices bound to one node do not measure its neighbours in step.
//
// It is not a selection: it binds nothing, moves nothing, calls no API and writes no line. Its cost is
// at most 3 short node connections per round, and never more than 3 at once.
//
// Owned by the NodeSelectService, which ticks it only while the tunnel is bound and healthy and stops
// it otherwise; the selector, the ranking and the nodes are borrowed and outlive it. Selector thread
// only.
class StandbyRemeasure {
  public:
    static constexpr size_t kNodes = 3;
    // The answers a selection trusts a score with before its first evaluation.
    static constexpr int kQueryCount = NodeSelector::kDecidingSamples;
    static constexpr int kIntervalMs = 40000;
    static constexpr int kJitterMs = 5000;
    // A node that has not answered within the opening limit of a tunnel would not open one in time.
    static constexpr int kRoundMs = 5000;

    StandbyRemeasure(jx::net::SocketEventSelector* selector, StandbyRanking* ranking);
    ~StandbyRemeasure();
    StandbyRemeasure(const StandbyRemeasure&) = delete;
    StandbyRemeasure& operator=(const StandbyRemeasure&) = delete;

    // On every check while the tunnel is bound and healthy: starts a round over the nodes `pick` gives
    // when one is due, and ends a round whose measurements all ended or whose 5 s passed.
    void tick(const std::function<std::vector<Node*>()>& pick, const LoginInfo& loginInfo, int64_t targetId);
    // The tunnel is not bound and healthy, or a selection starts: a round under way ends without a
    // result, and the next is due a whole wait from now.
    void stop();
    bool isMeasuring() const { return !m_round.empty(); }
    // Until tick() has work: the next round, or the end of the one under way (at once when all its
    // measurements ended).
    int nextDeadline() const;

  private:
    struct Measure {
        Node* node;  // not owned
        std::unique_ptr<LatencyDetector> detector;
    };

    void _endRound();
    int _wait();  // drawn from 35 to 45 s

    jx::net::SocketEventSelector* m_selector;  // not owned
    StandbyRanking* m_ranking;                 // not owned
    std::vector<Measure> m_round;              // empty between rounds
    jx::core::Random m_random;
    jx::core::Timer m_due;    // the wait before the next round
    jx::core::Timer m_limit;  // the round under way
};

}  // namespace tunnel
