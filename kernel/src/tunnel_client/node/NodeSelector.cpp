/*
 * Picks one node by measured latency: each node gets a detector, and tick reads the scores until
 * there is a result. Nothing is decided before the check timer expires; after that, the first tick
 * with an eligible score ends the selection. It fails once no detector is running or the deadline
 * has passed. The class of a node counts before its latency.
 */
#include "node/NodeSelector.h"

#include "client/LatencyDetector.h"
#include "jx/core/Assert.h"
#include "jx/core/DateTime.h"
#include "jx/core/Number.h"
#include "jx/util/Console.h"
#include "node/Node.h"

namespace tunnel {

using jx::core::String;

struct NodeSelector::NodeItem {
    NodeItem(Node* node, bool lastResort, std::unique_ptr<LatencyDetector> detector)
        : m_node(node), m_lastResort(lastResort), m_detector(std::move(detector)) {
        JX_ASSERT(m_node, "kernel/src/tunnel_client/node/NodeSelector");
    }
    Node* m_node;  // not owned
    bool m_lastResort;
    std::unique_ptr<LatencyDetector> m_detector;
};

namespace {

// The classes in order of preference; the first with a candidate gives the result.
struct NodeClass {
    const char* name;
    bool onlyForBandwidth;  // considered only when the selection asks for bandwidth
    bool (*admits)(const NodeSelector::Candidate&);
};

// Order matters: with bandwidth asked for, a bandwidth node at 80 ms beats a standard one at 20
// ms; without it, the standard one is taken. The first three entries leave out last-resort nodes,
// which can win only as "backup", whatever their type.
const NodeClass kClasses[] = {
    {"bandwidth", true,
     [](const NodeSelector::Candidate& c) { return !c.lastResort && c.node->isBandwidth(); }},
    {"standard", false,
     [](const NodeSelector::Candidate& c) { return !c.lastResort && c.node->isStandard(); }},
    {"defence", false, [](const NodeSelector::Candidate& c) { return !c.lastResort && c.node->isDefence(); }},
    {"backup", false, [](const NodeSelector::Candidate& c) { return c.lastResort; }},
};

}  // namespace

NodeSelector::NodeSelector(jx::net::SocketEventSelector* selector, const std::vector<Node*>& nodes,
                           const std::vector<Node*>& lastResort, const LoginInfo& loginInfo, int64_t targetId,
                           bool bandwidth)
    : m_checkTimer(kCheckMs), m_deadline(kDeadlineMs), m_bandwidth(bandwidth) {
    auto addItem = [&](Node* node, bool last) {
        // Last-resort nodes get a detector too, so that the backup class has scores to compare.
        auto detector = std::make_unique<LatencyDetector>(selector, node->address(), loginInfo, targetId,
                                                          LatencyDetector::kQueryCount);
        m_items.push_back(std::make_unique<NodeItem>(node, last, std::move(detector)));
    };
    for (Node* node : nodes)
        addItem(node, false);
    for (Node* node : lastResort)
        addItem(node, true);
}

NodeSelector::~NodeSelector() = default;

void NodeSelector::tick() {
    if (!m_running)
        return;
    // Never restarted: from 500 ms on, every tick evaluates.
    if (!m_checkTimer.expired())
        return;
    if (Node* node = _evaluate()) {
        // Cleared before the callback, so the selection already counts as over when it runs and
        // later ticks return at once.
        m_running = false;
        if (onSelected)
            onSelected(node);
        return;
    }
    // Waiting goes on only while a detector runs and the deadline has not passed, so failure can
    // come early when all of them have stopped.
    if (!m_deadline.expired() && _anyRunning())
        return;
    m_running = false;
    if (onFailed)
        onFailed(_firstError());
}

Node* NodeSelector::choose(const std::vector<Candidate>& candidates, bool bandwidth,
                           const std::function<void(const String&)>& print) {
    for (const NodeClass& nodeClass : kClasses) {
        // Without the request, a bandwidth node from the normal list is not eligible, however low
        // its score.
        if (nodeClass.onlyForBandwidth && !bandwidth)
            continue;
        const Candidate* best = nullptr;
        for (const Candidate& candidate : candidates) {
            // A negative score takes the node out of the comparison, in the backup class as well.
            if (candidate.score < 0 || !nodeClass.admits(candidate))
                continue;
            print(String(" [Selector] Compare ") + maskedAddress(candidate.node->address()) + " " +
                  jx::core::Int32::format(candidate.score) + "ms for " + nodeClass.name);
            // Strictly less, so the earlier candidate wins a tie: of 30, 20 and 20 the second is
            // taken.
            if (!best || candidate.score < best->score)
                best = &candidate;
        }
        if (best)
            return best->node;
        print(String(" [Selector] No valid ") + nodeClass.name + " nodes");
    }
    return nullptr;
}

Node* NodeSelector::_evaluate() const {
    std::vector<Candidate> candidates;
    candidates.reserve(m_items.size());
    for (const auto& item : m_items)
        candidates.push_back(Candidate{item->m_node, item->m_lastResort, item->m_detector->score()});
    // Taken once, so all lines of one evaluation carry the same time.
    const String time = jx::core::DateTime::now().timeText();
    return choose(candidates, m_bandwidth,
                  [&time](const String& line) { jx::util::writeConsole(time + line); });
}

bool NodeSelector::_anyRunning() const {
    for (const auto& item : m_items) {
        if (item->m_detector->isRunning())
            return true;
    }
    return false;
}

// The first stored failure that says something: a node's error, or "No nats are ready!".
Error NodeSelector::_firstError() const {
    // Items stand in constructor order, so an error from the normal list comes before one from the
    // last-resort list. A code of 0 still counts if there is a message; if no detector has either,
    // the caller gets a default Error.
    for (const auto& item : m_items) {
        const Error& error = item->m_detector->lastError();
        if (error.code > 0 || !error.message.isEmpty())
            return error;
    }
    return Error{};
}

}  // namespace tunnel
