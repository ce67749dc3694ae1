#include "tunnel_client/service/TunnelKeepService.h"

#include <algorithm>

#include "jx/core/Assert.h"
#include "jx/core/Timer.h"
#include "jx/util/ILogRecorder.h"
#include "jx/util/PeerText.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/service/NodeSelectService.h"
#include "tunnel_client/service/UpstreamBindService.h"

namespace tunnel {

const char* const TunnelKeepService::kStalledLine = "Switch takes no data for 10 s, to move.";

TunnelKeepService::TunnelKeepService(UpstreamBindService* bind, NodeSelectService* selection,
                                     ForwardTunnel* downstream, const LoginInfo& loginInfo, int64_t targetId,
                                     jx::util::ILogRecorder* log)
    : m_bind(bind),
      m_selection(selection),
      m_downstream(downstream),
      m_loginInfo(loginInfo),
      m_targetId(targetId),
      m_log(log),
      m_checkTimer(kCheckMs),
      m_retryTimer(0),
      m_optimizeTimer(kOptimizeMs),
      m_optimize(downstream) {
    JX_ASSERT(m_bind && m_selection && m_downstream && m_log,
              "kernel/src/tunnel_client/service/TunnelKeepService");
    // Both expired from the start: the first tick checks, and the first optimise check is due at once.
    m_checkTimer.shorten(kCheckMs);
    m_optimizeTimer.shorten(kOptimizeMs);
}

int TunnelKeepService::baseWaitMs(int failures) {
    if (failures < kFailuresBeforeBackOff)
        return 0;
    int wait = kFirstWaitMs;
    for (int i = kFailuresBeforeBackOff; i < failures && wait < kLongestWaitMs; ++i)
        wait *= 2;
    return std::min(wait, kLongestWaitMs);
}

void TunnelKeepService::tick() {
    // A bound client that failed is acted on at once: the application's connections wait for it.
    UpstreamBindService* bind = m_bind;
    const bool failed = bind->isBound() && !bind->isOpening();
    if (!m_checkTimer.expired() && !failed) {
        // Owed only when something a check reads changed since the last one: a node's packet alone
        // changes nothing, and an idle tunnel must not wake for it.
        if (_watched() != m_checked)
            m_checkOwed = true;
        _keepStandbyRecent();  // its own deadline brought this tick, not the check's
        return;
    }
    m_checkOwed = false;
    m_checkTimer.reset();
    _processKeep();
    _processRebind();
    _keepStandbyRecent();
    m_checked = _watched();
}

int TunnelKeepService::_watched() const {
    const UpstreamBindService* bind = m_bind;
    const bool states[] = {bind->isBound(),
                           bind->isOpening(),
                           bind->isOpen(),
                           bind->isMoving(),
                           m_selection->isSelecting(),
                           m_downstream->isStalled(),
                           m_better != nullptr,
                           !m_left.isAny(),
                           !m_moveNode.isAny(),
                           m_optimize.bandwidthIsHigh(),
                           m_optimize.bandwidthIsLow()};
    int bits = 0;
    for (const bool state : states)
        bits = bits * 2 + (state ? 1 : 0);
    return bits;
}

int TunnelKeepService::nextDeadline() const {
    const UpstreamBindService* bind = m_bind;
    if (bind->isBound() && !bind->isOpening())
        return 0;
    int deadline = m_checkOwed ? m_checkTimer.remaining() : jx::core::Timer::NO_DEADLINE;
    if (!bind->isBound()) {
        const bool waiting = m_retryTimer.interval() != 0 && !m_retryTimer.expired();
        deadline =
            jx::core::Timer::sooner(deadline, waiting ? m_retryTimer.remaining() : m_checkTimer.remaining());
    } else if (bind->isOpen()) {
        if (!m_optimizeTimer.expired())
            deadline = jx::core::Timer::sooner(deadline, m_optimizeTimer.remaining());
        deadline = jx::core::Timer::sooner(deadline, m_selection->remeasureDeadline());
    }
    return deadline;
}

void TunnelKeepService::networkChanged() {
    if (m_retryTimer.interval() != 0)
        m_retryTimer.setInterval(0);  // the next check selects
}

void TunnelKeepService::_processKeep() {
    UpstreamBindService* bind = m_bind;
    if (!bind->isBound())
        return;
    if (!bind->isOpening()) {
        m_log->warn("Not alive, to unbind!");
        m_left = bind->boundNode() == m_standby ? jx::net::SocketAddress() : bind->boundNode();
        m_standby = jx::net::SocketAddress();
        bind->unbind();  // a move under way goes on as the bound client
    }
    if (bind->isOpen()) {
        m_standby = jx::net::SocketAddress();
        if (Node* better = m_better) {
            m_better = nullptr;
            _moveTo(better);
        }
    }
    if (!m_moveNode.isAny() && !bind->isMoving()) {
        // The move ended: attached at its node, or failed and the tunnel stayed.
        if (bind->boundNode() == m_moveNode)
            m_onBandwidth = m_moveToBandwidth;
        m_moveNode = jx::net::SocketAddress();
    }
    if (bind->isOpen()) {
        _leaveIfStalled();
        _optimize();
    }
}

void TunnelKeepService::_keepStandbyRecent() {
    UpstreamBindService* bind = m_bind;
    NodeSelectService* selection = m_selection;
    // Only a healthy tunnel: while unbound, opening, moving or selecting, the nodes are being measured
    // anyway or the connections are better spent on the tunnel.
    if (bind->isOpen() && !bind->isMoving() && !selection->isSelecting() && !m_downstream->isStalled()) {
        selection->keepStandbyRecent(bind->boundNode(), m_loginInfo, m_targetId,
                                     m_optimize.bandwidthIsHigh());
    } else {
        selection->stopStandbyRemeasure();
    }
}

void TunnelKeepService::_leaveIfStalled() {
    UpstreamBindService* bind = m_bind;
    NodeSelectService* selection = m_selection;
    if (!m_downstream->isStalled() || bind->isMoving() || selection->isSelecting())
        return;
    m_log->warn(kStalledLine);
    selection->markFailed(bind->boundNode());
    _startMove(m_optimize.bandwidthIsHigh());
}

void TunnelKeepService::_optimize() {
    // Without a decision the timer stays expired and the check repeats on the next tick.
    if (!m_optimizeTimer.expired())
        return;
    UpstreamBindService* bind = m_bind;
    NodeSelectService* selection = m_selection;
    if (bind->isMoving() || selection->isSelecting())
        return;
    bool toBandwidth;
    if (m_optimize.bandwidthIsHigh() && !m_onBandwidth) {
        toBandwidth = true;
    } else if (m_optimize.bandwidthIsLow() && m_onBandwidth) {
        toBandwidth = false;
    } else {
        return;
    }
    m_optimizeTimer.reset();
    // A move that cannot reach the other class would only cost a selection.
    if (!selection->hasCandidate(toBandwidth))
        return;
    m_log->info(toBandwidth ? "Optimize as bandwidth, to unbind." : "Optimize as standard, to unbind.");
    _startMove(toBandwidth);
}

void TunnelKeepService::_startMove(bool toBandwidth) {
    m_log->info("Selecting switchs ...");
    const bool started = m_selection->select(
        m_loginInfo, m_targetId, toBandwidth, [this](Node* node) { _onMoveSelected(node); },
        [this](const Error& error) { _onMoveFailed(error); });
    JX_ASSERT(started, "kernel/src/tunnel_client/service/TunnelKeepService");
}

void TunnelKeepService::_processRebind() {
    const jx::net::SocketAddress left = m_left;
    m_left = jx::net::SocketAddress();
    UpstreamBindService* bind = m_bind;
    if (bind->isBound())
        return;
    if (m_retryTimer.interval() != 0) {
        if (!m_retryTimer.expired())
            return;
        m_retryTimer.setInterval(0);
    }
    if (Node* better = m_better) {
        // The standby failed after a selection had found this node: no need to measure again.
        m_better = nullptr;
        _onSelected(better);
        return;
    }
    NodeSelectService* selection = m_selection;
    Node* standby = left.isAny() ? nullptr : selection->standby(left, m_optimize.bandwidthIsHigh());
    if (standby) {
        m_onBandwidth = standby->isBandwidth();
        m_standby = standby->address();
        bind->bind(m_standby);
    }
    if (selection->isSelecting())
        return;
    m_log->info("Selecting switchs ...");
    const bool started = standby ? selection->select(
                                       m_loginInfo, m_targetId, m_optimize.bandwidthIsHigh(),
                                       [this](Node* node) { _onMoveSelected(node); },
                                       [this](const Error& error) { _onMoveFailed(error); })
                                 : selection->select(
                                       m_loginInfo, m_targetId, m_optimize.bandwidthIsHigh(),
                                       [this](Node* node) { _onSelected(node); },
                                       [this](const Error& error) { _onSelectFailed(error); });
    JX_ASSERT(started, "kernel/src/tunnel_client/service/TunnelKeepService");
}

void TunnelKeepService::_onSelected(Node* node) {
    m_onBandwidth = node->isBandwidth();
    m_bind->bind(node->address());
    m_failures = 0;
    m_retryTimer.setInterval(0);
}

void TunnelKeepService::_onSelectFailed(const Error& error) {
    m_log->warn(error.message.isEmpty() ? jx::core::String("No switchs are available!")
                                        : jx::util::peerText(error.message));
    const int wait = baseWaitMs(++m_failures);
    if (wait > 0) {
        m_log->info("Too many errors, reselect later.");
        const int spread = wait / 100 * kJitterPercent;
        m_retryTimer.setInterval(m_random.range(wait - spread, wait + spread + 1));
    }
}

void TunnelKeepService::_onMoveSelected(Node* node) {
    UpstreamBindService* bind = m_bind;
    // The bound node failed while the move selected: the winner is bound as after any failure.
    if (!bind->isBound()) {
        _onSelected(node);
        return;
    }
    if (!bind->isOpen() && node->address() != bind->boundNode()) {
        m_better = node;  // a standby still attaching: the move follows once it is open
        return;
    }
    _moveTo(node);
}

void TunnelKeepService::_moveTo(Node* node) {
    UpstreamBindService* bind = m_bind;
    if (bind->moveTo(node->address())) {
        m_moveNode = node->address();
        m_moveToBandwidth = node->isBandwidth();
    } else if (m_downstream->isStalled()) {
        bind->unbind();  // the stalled node is the only one left: a new connection to it, as after a failure
    }
}

void TunnelKeepService::_onMoveFailed(const Error& error) {
    if (!m_bind->isBound()) {
        _onSelectFailed(error);
        return;
    }
    // The tunnel stays where it is; only selections for an unbound tunnel count towards the back-off.
    m_log->warn(error.message.isEmpty() ? jx::core::String("No switchs are available!")
                                        : jx::util::peerText(error.message));
    // A stalled node is left all the same, as after a failure.
    if (m_downstream->isStalled())
        m_bind->unbind();
}

}  // namespace tunnel
