#include "tunnel_client/service/NodeSelectService.h"

#include <algorithm>

#include "jx/core/Assert.h"
#include "jx/core/Timer.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/node/NodeManager.h"
#include "tunnel_client/node/NodeSelector.h"

namespace tunnel {

namespace {

// Keeps the upper half of the address, so 0x0A010203 and 0x0A01FFFF both give 0x0A01 and count as
// neighbours.
uint32_t network16(const jx::net::SocketAddress& address) {
    return address.address().value() >> 16;
}

}  // namespace

NodeSelectService::NodeSelectService(jx::net::SocketEventSelector* selector, const NodeManager* nodes,
                                     jx::util::ILogRecorder* log)
    : m_selector(selector), m_nodes(nodes), m_log(log), m_remeasure(selector, &m_ranking) {
    JX_ASSERT(m_selector && m_nodes, "kernel/src/tunnel_client/service/NodeSelectService");
}

NodeSelectService::~NodeSelectService() = default;

bool NodeSelectService::select(const LoginInfo& loginInfo, int64_t targetId, bool bandwidthIsHigh,
                               std::function<void(Node*)> onSelected,
                               std::function<void(const Error&)> onFailed) {
    if (m_nodeSelector)
        return false;
    for (size_t i = m_failed.size(); i-- > 0;) {
        if (m_failed[i].timer.expired())
            m_failed.erase(m_failed.begin() + static_cast<std::ptrdiff_t>(i));
    }
    m_remeasure.stop();  // the selection measures every node, and its ranking replaces this one's
    m_onSelected = std::move(onSelected);
    m_onFailed = std::move(onFailed);
    m_bandwidth = bandwidthIsHigh;

    std::vector<Node*> ordinary;
    std::vector<Node*> lastResort;
    std::vector<Node*> failed;
    for (Node* node : m_nodes->nodes())
        (_failed(node) ? failed : _nearFailed(node) ? lastResort : ordinary).push_back(node);
    for (std::vector<Node*>* nodes : {&ordinary, &lastResort, &failed})
        _measureUnansweredLast(*nodes);

    JX_ASSERT(!m_nodeSelector, "kernel/src/tunnel_client/service/NodeSelectService");
    m_nodeSelector = std::make_unique<NodeSelector>(m_selector, ordinary, lastResort, failed, loginInfo,
                                                    targetId, bandwidthIsHigh, m_log);
    m_nodeSelector->onSelected = [this](Node* node) {
        _finished();
        // A node that failed while the others were measured (a standby that could not attach) is not
        // taken again at once when another scored.
        if (_nearFailed(node)) {
            if (Node* other = m_ranking.best(m_bandwidth, [this](const Node* n) { return _nearFailed(n); }))
                node = other;
        }
        if (m_onSelected)
            m_onSelected(node);
    };
    m_nodeSelector->onFailed = [this](const Error& error) {
        _finished();
        if (m_onFailed)
            m_onFailed(error);
    };
    return true;
}

void NodeSelectService::markFailed(const jx::net::SocketAddress& address) {
    m_failed.push_back(BackupNode{address});
}

int NodeSelectService::nextDeadline() const {
    if (!m_nodeSelector)
        return jx::core::Timer::NO_DEADLINE;
    return m_nodeSelector->isRunning() ? m_nodeSelector->nextDeadline() : 0;
}

void NodeSelectService::tick() {
    if (!m_nodeSelector)
        return;
    if (m_nodeSelector->isRunning()) {
        m_nodeSelector->tick();
        return;
    }
    for (Node* node : m_nodeSelector->answered())
        m_unanswered.erase(node);
    for (Node* node : m_nodeSelector->unanswered())
        m_unanswered[node] = ++m_unansweredCount;
    m_nodeSelector.reset();  // closes the measuring connections
}

void NodeSelectService::_measureUnansweredLast(std::vector<Node*>& nodes) const {
    if (m_unanswered.empty())
        return;
    const auto later = std::stable_partition(
        nodes.begin(), nodes.end(), [this](const Node* node) { return m_unanswered.count(node) == 0; });
    std::sort(later, nodes.end(),
              [this](const Node* a, const Node* b) { return m_unanswered.at(a) < m_unanswered.at(b); });
}

void NodeSelectService::_finished() {
    m_ranking.record(m_nodeSelector->candidates());
}

Node* NodeSelectService::standby(const jx::net::SocketAddress& left, bool bandwidth) const {
    return m_ranking.best(
        bandwidth, [this, &left](const Node* node) { return node->address() == left || _nearFailed(node); });
}

void NodeSelectService::keepStandbyRecent(const jx::net::SocketAddress& bound, const LoginInfo& loginInfo,
                                          int64_t targetId, bool bandwidth) {
    const auto pick = [this, &bound, bandwidth] {
        return m_ranking.leading(StandbyRemeasure::kNodes, bandwidth, [this, &bound](const Node* node) {
            return node->address() == bound || _nearFailed(node);
        });
    };
    m_remeasure.tick(pick, loginInfo, targetId);
}

bool NodeSelectService::hasCandidate(bool bandwidth) const {
    for (const Node* node : m_nodes->nodes()) {
        if ((bandwidth ? node->isBandwidth() : node->isStandard()) && !_nearFailed(node))
            return true;
    }
    return false;
}

bool NodeSelectService::_failed(const Node* node) const {
    for (const BackupNode& failed : m_failed) {
        if (!failed.timer.expired() && failed.address == node->address())
            return true;
    }
    return false;
}

bool NodeSelectService::_nearFailed(const Node* node) const {
    for (const BackupNode& failed : m_failed) {
        // Expired entries are dropped only when a selection starts.
        if (!failed.timer.expired() && network16(failed.address) == network16(node->address()))
            return true;
    }
    return false;
}

}  // namespace tunnel
