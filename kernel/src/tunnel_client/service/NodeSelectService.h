#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "jx/core/Timer.h"
#include "jx/net/SocketAddress.h"
#include "tunnel_client/client/Error.h"
#include "tunnel_client/client/LoginInfo.h"
#include "tunnel_client/service/INodeFailures.h"
#include "tunnel_client/service/StandbyRanking.h"
#include "tunnel_client/service/StandbyRemeasure.h"

namespace jx::net {
class SocketEventSelector;
}
namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

class Node;
class NodeManager;
class NodeSelector;

// Runs the node selections of one tunnel client, one at a time, and remembers the nodes that failed:
// for 5 minutes after a failure the node and every node in its /16 network are last-resort candidates,
// chosen only when no ordinary node has a score, and the node itself only when no neighbour has one.
// A node whose measurement timed out is measured after the others in the next selections (those timed
// out longest ago first), so that successive selections cover a list longer than one can measure; it
// takes its place again once it answers. It keeps the scores of the last selection (a StandbyRanking)
// for a standby: the node that takes the tunnel at once when the bound one fails, and keeps those scores
// recent while the tunnel is bound and healthy by measuring a few of the best other nodes again now and
// then (a StandbyRemeasure, never at the same time as a selection). The selector, the node list and the
// log are borrowed and outlive the service; the running selector is owned and destroyed on the tick
// after it finished. Selector thread only.
class NodeSelectService : public INodeFailures {
  public:
    static constexpr int kFailedMs = 300000;

    NodeSelectService(jx::net::SocketEventSelector* selector, const NodeManager* nodes,
                      jx::util::ILogRecorder* log);
    ~NodeSelectService() override;
    NodeSelectService(const NodeSelectService&) = delete;
    NodeSelectService& operator=(const NodeSelectService&) = delete;

    // Starts a selection over the known nodes; false while one exists (running or finished but not
    // yet collected). The callbacks run from tick().
    bool select(const LoginInfo& loginInfo, int64_t targetId, bool bandwidthIsHigh,
                std::function<void(Node*)> onSelected, std::function<void(const Error&)> onFailed);
    // Entries are not merged: each failure starts its own 5 minutes.
    void markFailed(const jx::net::SocketAddress& address) override;
    bool isSelecting() const { return m_nodeSelector != nullptr; }
    // True when a node of the class is known that a selection would take for it now: not failed in the
    // last 5 minutes, nor in the /16 network of a node that did. bandwidth: "bandwidth" nodes; otherwise
    // standard ones.
    bool hasCandidate(bool bandwidth) const;
    // The best node of the last selection's scores, if they are at most 60 s old, other than `left`,
    // neither failed in the last 5 minutes nor in the /16 network of a node that did; null when none.
    Node* standby(const jx::net::SocketAddress& left, bool bandwidth) const;
    // On the keep service's ticks while the tunnel is bound to `bound`, open, and neither moving nor
    // selecting: now and then measures the best other nodes of the ranking again (StandbyRemeasure),
    // those that standby() could give.
    void keepStandbyRecent(const jx::net::SocketAddress& bound, const LoginInfo& loginInfo, int64_t targetId,
                           bool bandwidth);
    // On the ticks when it is not: a re-measure under way ends, and the next waits a whole interval.
    void stopStandbyRemeasure() { m_remeasure.stop(); }
    bool isRemeasuring() const { return m_remeasure.isMeasuring(); }
    // When keepStandbyRecent has work: the next round, or the end of the one under way.
    int remeasureDeadline() const { return m_remeasure.nextDeadline(); }
    // Advances the selection, or destroys a finished one.
    void tick();
    // The running selection's, or 0 while a finished one waits to be destroyed.
    int nextDeadline() const;

  private:
    // A node that failed, remembered for 5 minutes.
    struct BackupNode {
        jx::net::SocketAddress address;
        jx::core::Timer timer{kFailedMs};
    };

    bool _failed(const Node* node) const;  // the node itself failed in the last 5 minutes
    // Moves the nodes whose measurement timed out behind the others, in the order they timed out.
    void _measureUnansweredLast(std::vector<Node*>& nodes) const;
    bool _nearFailed(const Node* node) const;
    void _finished();

    jx::net::SocketEventSelector* m_selector;  // not owned
    const NodeManager* m_nodes;                // not owned
    jx::util::ILogRecorder* m_log;             // not owned
    std::vector<BackupNode> m_failed;
    std::unique_ptr<NodeSelector> m_nodeSelector;
    // Nodes whose last measurement timed out, each with when it did (a count of such outcomes).
    std::unordered_map<const Node*, uint64_t> m_unanswered;
    uint64_t m_unansweredCount = 0;
    bool m_bandwidth = false;  // what the running selection asks for
    StandbyRanking m_ranking;
    StandbyRemeasure m_remeasure;  // writes into m_ranking
    std::function<void(Node*)> m_onSelected;
    std::function<void(const Error&)> m_onFailed;
};

}  // namespace tunnel
