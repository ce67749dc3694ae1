#include "tunnel_client/service/StandbyRemeasure.h"

#include <algorithm>

#include "tunnel_client/client/LatencyDetector.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/service/StandbyRanking.h"

namespace tunnel {

StandbyRemeasure::StandbyRemeasure(jx::net::SocketEventSelector* selector, StandbyRanking* ranking)
    : m_selector(selector), m_ranking(ranking), m_limit(kRoundMs) {
    m_due.setInterval(_wait());
}

StandbyRemeasure::~StandbyRemeasure() = default;

void StandbyRemeasure::tick(const std::function<std::vector<Node*>()>& pick, const LoginInfo& loginInfo,
                            int64_t targetId) {
    if (!isMeasuring()) {
        if (!m_due.expired())
            return;
        for (Node* node : pick()) {
            m_round.push_back(
                Measure{node, std::make_unique<LatencyDetector>(m_selector, node->address(), loginInfo,
                                                                targetId, kQueryCount)});
        }
        m_limit.reset();
        if (!isMeasuring()) {
            m_due.reset();  // nothing to measure until the next selection ranks other nodes
            return;
        }
    }
    const bool ended = std::none_of(m_round.begin(), m_round.end(),
                                    [](const Measure& m) { return m.detector->isRunning(); });
    if (ended || m_limit.expired())
        _endRound();
}

int StandbyRemeasure::nextDeadline() const {
    if (!isMeasuring())
        return m_due.remaining();
    const bool ended = std::none_of(m_round.begin(), m_round.end(),
                                    [](const Measure& m) { return m.detector->isRunning(); });
    return ended ? 0 : m_limit.remaining();
}

void StandbyRemeasure::stop() {
    m_round.clear();  // closes the measuring connections
    m_due.reset();
}

void StandbyRemeasure::_endRound() {
    // Detectors are polled, never destroyed inside their own callbacks.
    for (const Measure& measure : m_round)
        m_ranking->update(measure.node, measure.detector->score());
    m_round.clear();
    m_due.setInterval(_wait());
}

int StandbyRemeasure::_wait() {
    return m_random.range(kIntervalMs - kJitterMs, kIntervalMs + kJitterMs + 1);
}

}  // namespace tunnel
