#pragma once

#include "jx/core/Random.h"
#include "jx/core/Timer.h"
#include "jx/net/SocketAddress.h"
#include "tunnel_client/client/LoginInfo.h"
#include "tunnel_client/service/OptimizeService.h"

namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

class ForwardTunnel;
class Node;
class NodeSelectService;
class UpstreamBindService;
struct Error;

// Keeps the tunnel of one tunnel client bound, checking every 100 ms: a client that failed or closed is
// unbound at once, and with nothing bound a node selection starts and its winner is bound.
//
// When a bound node fails, the best other node of the last selection's scores (the standby, see
// NodeSelectService::standby) takes the tunnel at once while a new selection measures the nodes; a
// better node that selection finds gets the tunnel as a move does. Without a standby, or when the
// standby cannot attach, the new selection's winner is bound. While the tunnel is open and healthy
// (no move, no selection, not stalled) the selection service keeps those scores recent
// (NodeSelectService::keepStandbyRecent); on every other check that stops.
//
// After 10 failed selections in a row it waits between selections: 5 s, then twice as long after every
// further failure up to 300 s, each wait drawn within 20% either way so that many devices that lost the
// same node do not come back in step. A selection that succeeds ends the back-off; a change of the
// device's network (networkChanged) ends the current wait at once, since a node that could not be
// reached may be reachable now.
//
// Once a minute it may move the tunnel between node classes: high traffic to a bandwidth node, low
// traffic back to a standard one, and only when the selection has a node of that class to offer. A move
// selects while the bound node still carries the tunnel and lets the bind service attach it at the
// winner before the old node is left (the winner being the bound node changes nothing).
//
// A bound node that stopped taking the tunnel's data while it still acknowledges (the downstream tunnel
// is stalled) is left as a failed node, but made before broken: it is marked failed and the tunnel moves
// to the selection's winner, the stalled node carrying what it still sends until the attach succeeded.
// When no other node can take the tunnel, the stalled one is unbound and the tunnel bound anew.
//
// The bind and select services, the downstream tunnel and the log are borrowed and outlive the service.
// Selector thread only.
class TunnelKeepService {
  public:
    static constexpr int kCheckMs = 100;
    static constexpr int kOptimizeMs = 60000;
    static constexpr int kFailuresBeforeBackOff = 10;
    static constexpr int kFirstWaitMs = 5000;
    static constexpr int kLongestWaitMs = 300000;
    static constexpr int kJitterPercent = 20;
    // Warned when the bound node's acknowledgements stopped advancing while data waits.
    static const char* const kStalledLine;

    // Selections log in with loginInfo and measure the nodes' way to targetId.
    TunnelKeepService(UpstreamBindService* bind, NodeSelectService* selection, ForwardTunnel* downstream,
                      const LoginInfo& loginInfo, int64_t targetId, jx::util::ILogRecorder* log);
    virtual ~TunnelKeepService() = default;
    TunnelKeepService(const TunnelKeepService&) = delete;
    TunnelKeepService& operator=(const TunnelKeepService&) = delete;

    void tick();
    // Until a check has work: at once after a failure, the check interval while a check is owed (work
    // came between two) or the tunnel is unbound, a back-off wait, the optimise interval. The stall
    // limit is the downstream tunnel's.
    int nextDeadline() const;
    // The device's network changed: a wait between selections ends now (the failure count stays).
    void networkChanged();

    int failureCount() const { return m_failures; }
    bool isOnBandwidthNode() const { return m_onBandwidth; }
    // The wait under way between two selections, 0 when none.
    int currentWaitMs() const { return m_retryTimer.interval(); }

    // The wait before the next selection after `failures` failed in a row, before the jitter: 0 below
    // 10, then 5 s doubling up to 300 s.
    static int baseWaitMs(int failures);

  private:
    // What a check reads, as bits: a change owes a check.
    int _watched() const;
    void _processKeep();
    void _processRebind();
    void _keepStandbyRecent();
    void _leaveIfStalled();
    void _optimize();
    void _startMove(bool toBandwidth);
    void _onSelected(Node* node);
    void _onSelectFailed(const Error& error);
    void _onMoveSelected(Node* node);
    void _onMoveFailed(const Error& error);
    void _moveTo(Node* node);

    UpstreamBindService* m_bind;     // not owned
    NodeSelectService* m_selection;  // not owned
    ForwardTunnel* m_downstream;     // not owned
    LoginInfo m_loginInfo;
    int64_t m_targetId;
    jx::util::ILogRecorder* m_log;  // not owned
    jx::core::Timer m_checkTimer;
    bool m_checkOwed = false;      // what a check reads changed before the check interval passed
    int m_checked = -1;            // _watched() after the last check
    jx::core::Timer m_retryTimer;  // interval 0: no wait
    int m_failures = 0;            // selections failed in a row
    jx::core::Timer m_optimizeTimer;
    bool m_onBandwidth = false;
    // The node a move attaches at and its class; any while no move waits for its attach.
    jx::net::SocketAddress m_moveNode;
    bool m_moveToBandwidth = false;
    // The node whose failure just left the tunnel unbound (any otherwise): the standby is another one.
    jx::net::SocketAddress m_left;
    // The standby while it attaches; any once it is open or gone. Its failure has no standby of its own.
    jx::net::SocketAddress m_standby;
    // A node a selection found better than a standby that was still attaching: it gets the tunnel once
    // the standby is open, or at once if the standby fails.
    Node* m_better = nullptr;  // not owned
    OptimizeService m_optimize;
    jx::core::Random m_random;
};

}  // namespace tunnel
