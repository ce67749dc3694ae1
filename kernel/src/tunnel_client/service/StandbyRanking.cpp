#include "tunnel_client/service/StandbyRanking.h"

#include <algorithm>

namespace tunnel {

void StandbyRanking::record(const std::vector<NodeSelector::Candidate>& candidates) {
    m_scored.clear();
    for (const NodeSelector::Candidate& candidate : candidates) {
        if (candidate.score >= 0)
            m_scored.push_back(Entry{candidate});
    }
}

void StandbyRanking::update(const Node* node, int score) {
    const auto entry = std::find_if(m_scored.begin(), m_scored.end(),
                                    [node](const Entry& e) { return e.candidate.node == node; });
    if (entry == m_scored.end())
        return;
    if (score < 0) {
        m_scored.erase(entry);
        return;
    }
    entry->candidate.score = score;
    entry->age.reset();
}

Node* StandbyRanking::best(bool bandwidth, const std::function<bool(const Node*)>& excluded) const {
    return _best(bandwidth, true, excluded);
}

std::vector<Node*> StandbyRanking::leading(size_t count, bool bandwidth,
                                           const std::function<bool(const Node*)>& excluded) const {
    std::vector<Node*> out;
    while (out.size() < count) {
        Node* next = _best(bandwidth, false, [&out, &excluded](const Node* node) {
            return excluded(node) || std::find(out.begin(), out.end(), node) != out.end();
        });
        if (!next)
            break;
        out.push_back(next);
    }
    return out;
}

Node* StandbyRanking::_best(bool bandwidth, bool recentOnly,
                            const std::function<bool(const Node*)>& excluded) const {
    std::vector<NodeSelector::Candidate> left;
    for (const Entry& entry : m_scored) {
        if ((recentOnly && entry.age.expired()) || excluded(entry.candidate.node))
            continue;
        // What remains is judged as ordinary: the nodes the selection held as last resorts are among
        // the excluded ones.
        left.push_back(NodeSelector::Candidate{entry.candidate.node, false, entry.candidate.score});
    }
    return NodeSelector::choose(left, bandwidth, [](const jx::core::String&) {});
}

}  // namespace tunnel
