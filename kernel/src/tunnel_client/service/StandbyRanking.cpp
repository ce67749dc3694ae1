#include "tunnel_client/service/StandbyRanking.h"

namespace tunnel {

void StandbyRanking::record(const std::vector<NodeSelector::Candidate>& candidates) {
    m_scored.clear();
    for (const NodeSelector::Candidate& candidate : candidates) {
        if (candidate.score >= 0)
            m_scored.push_back(candidate);
    }
    m_age.reset();
}

Node* StandbyRanking::best(bool bandwidth, const std::function<bool(const Node*)>& excluded) const {
    if (m_scored.empty() || m_age.expired())
        return nullptr;
    std::vector<NodeSelector::Candidate> left;
    for (const NodeSelector::Candidate& candidate : m_scored) {
        if (!excluded(candidate.node)) {
            // What remains is judged as ordinary: the nodes the selection held as last resorts are
            // among the excluded ones.
            left.push_back(NodeSelector::Candidate{candidate.node, false, candidate.score});
        }
    }
    return NodeSelector::choose(left, bandwidth, [](const jx::core::String&) {});
}

}  // namespace tunnel
