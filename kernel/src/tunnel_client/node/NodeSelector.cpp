#include "tunnel_client/node/NodeSelector.h"

#include "jx/core/Assert.h"
#include "jx/core/DateTime.h"
#include "jx/core/Number.h"
#include "jx/net/DeferredCall.h"
#include "jx/util/ILogRecorder.h"
#include "tunnel_client/client/LatencyDetector.h"
#include "tunnel_client/node/Node.h"

namespace tunnel {

using jx::core::String;

struct NodeSelector::NodeItem {
    NodeItem(Node* node, bool lastResort, bool failed)
        : m_node(node), m_lastResort(lastResort), m_failed(failed) {
        JX_ASSERT(m_node, "kernel/src/tunnel_client/node/NodeSelector");
    }
    int score() const { return m_detector ? m_detector->score() : m_score; }
    int samples() const { return m_detector ? static_cast<int>(m_detector->samples().size()) : m_samples; }
    // Waiting for its turn counts: the node may still be measured before the deadline.
    bool isRunning() const { return m_detector ? m_detector->isRunning() : m_running; }
    const Error& lastError() const { return m_detector ? m_detector->lastError() : m_lastError; }
    // Keeps what the ended detector found and lets it go.
    void keepResult() {
        m_score = m_detector->score();
        m_samples = static_cast<int>(m_detector->samples().size());
        m_running = m_detector->isRunning();
        m_lastError = m_detector->lastError();
        m_detector.reset();
    }

    Node* m_node;  // not owned
    bool m_lastResort;
    bool m_failed;
    std::unique_ptr<LatencyDetector> m_detector;  // null before its turn and once it ended
    int m_score = -1;
    int m_samples = 0;
    bool m_running = true;
    bool m_gone = false;  // the measurement's connection ended
    Error m_lastError{0, String()};
};

namespace {

// The classes in order of preference; the first with a candidate gives the result.
struct NodeClass {
    const char* name;
    bool onlyForBandwidth;  // considered only when the selection asks for bandwidth
    bool (*admits)(const NodeSelector::Candidate&);
};

constexpr int kNoClass = -1;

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

// The place in kClasses of the first class that admits the candidate for this selection, or kNoClass.
int classOf(const NodeSelector::Candidate& candidate, bool bandwidth) {
    for (size_t i = 0; i < sizeof kClasses / sizeof kClasses[0]; ++i) {
        if ((!kClasses[i].onlyForBandwidth || bandwidth) && kClasses[i].admits(candidate))
            return static_cast<int>(i);
    }
    return kNoClass;
}

}  // namespace

NodeSelector::NodeSelector(jx::net::SocketEventSelector* selector, const std::vector<Node*>& nodes,
                           const std::vector<Node*>& lastResort, const std::vector<Node*>& failed,
                           const LoginInfo& loginInfo, int64_t targetId, bool bandwidth,
                           jx::util::ILogRecorder* log)
    : m_selector(selector),
      m_log(log),
      m_loginInfo(loginInfo),
      m_targetId(targetId),
      m_refill(std::make_unique<jx::net::DeferredCall>(selector)),
      m_checkTimer(kCheckMs),
      m_deadline(kDeadlineMs),
      m_bandwidth(bandwidth) {
    m_items.reserve(nodes.size() + lastResort.size() + failed.size());
    for (Node* node : nodes)
        m_items.push_back(std::make_unique<NodeItem>(node, false, false));
    for (Node* node : lastResort)
        m_items.push_back(std::make_unique<NodeItem>(node, true, false));
    for (Node* node : failed)
        m_items.push_back(std::make_unique<NodeItem>(node, true, true));
    _startMeasurements();
}

NodeSelector::~NodeSelector() = default;

void NodeSelector::_startMeasurements() {
    while (m_running && m_measuring < kMaxMeasuring && m_next < m_items.size()) {
        NodeItem* item = m_items[m_next++].get();
        item->m_detector = std::make_unique<LatencyDetector>(m_selector, item->m_node->address(), m_loginInfo,
                                                             m_targetId, LatencyDetector::kQueryCount);
        item->m_detector->onEnded = [this, item] {
            --m_measuring;
            item->m_gone = true;
            m_ended.push_back(item);
            // Not inside the detector's own callback: on the next cycle it goes and the next node starts.
            m_refill->post([this] {
                _collectEnded();
                _startMeasurements();
            });
        };
        ++m_measuring;
    }
}

void NodeSelector::_collectEnded() {
    for (NodeItem* item : m_ended)
        item->keepResult();
    m_ended.clear();
}

int NodeSelector::nextDeadline() const {
    if (!m_running)
        return jx::core::Timer::NO_DEADLINE;
    if (!m_checkTimer.expired())
        return decidedEarly(candidates(), m_bandwidth) ? 0 : m_checkTimer.remaining();
    return m_deadline.remaining();
}

void NodeSelector::tick() {
    if (!m_running)
        return;
    // Never restarted: from 500 ms on, every tick evaluates; before, only a decided pick ends it.
    if (!m_checkTimer.expired() && !decidedEarly(candidates(), m_bandwidth))
        return;
    if (Node* node = _evaluate()) {
        m_running = false;
        _keepOutcomes(false);
        if (onSelected)
            onSelected(node);
        return;
    }
    if (!m_deadline.expired() && _anyRunning())
        return;
    m_running = false;
    _keepOutcomes(m_deadline.expired());
    if (onFailed)
        onFailed(_firstError());
}

void NodeSelector::_keepOutcomes(bool deadlinePassed) {
    for (size_t i = 0; i < m_next; ++i) {
        const NodeItem& item = *m_items[i];
        if (item.score() >= 0) {
            m_answered.push_back(item.m_node);
        } else if (item.m_gone || deadlinePassed) {
            m_unanswered.push_back(item.m_node);
        }
    }
}

Node* NodeSelector::choose(const std::vector<Candidate>& candidates, bool bandwidth,
                           const std::function<void(const String&)>& print) {
    for (const NodeClass& nodeClass : kClasses) {
        if (nodeClass.onlyForBandwidth && !bandwidth)
            continue;
        const Candidate* best = nullptr;
        for (const Candidate& candidate : candidates) {
            if (candidate.score < 0 || !nodeClass.admits(candidate))
                continue;
            print(String(" [Selector] Compare ") + maskedAddress(candidate.node->address()) + " " +
                  jx::core::Int32::format(candidate.score) + "ms for " + nodeClass.name);
            // A node that failed itself only after every other candidate of the class.
            if (!best ||
                (candidate.failed != best->failed ? !candidate.failed : candidate.score < best->score))
                best = &candidate;
        }
        if (best)
            return best->node;
        print(String(" [Selector] No valid ") + nodeClass.name + " nodes");
    }
    return nullptr;
}

std::vector<NodeSelector::Candidate> NodeSelector::candidates() const {
    std::vector<Candidate> out;
    out.reserve(m_items.size());
    for (const auto& item : m_items)
        out.push_back(Candidate{item->m_node, item->m_lastResort, item->score(), item->samples(),
                                item->isRunning(), item->m_failed});
    return out;
}

Node* NodeSelector::decidedEarly(const std::vector<Candidate>& candidates, bool bandwidth) {
    Node* best = choose(candidates, bandwidth, [](const String&) {});
    const Candidate* winner = nullptr;
    for (const Candidate& candidate : candidates) {
        if (candidate.node == best && candidate.score >= 0 && !winner)
            winner = &candidate;
    }
    if (!winner || winner->samples < kDecidingSamples)
        return nullptr;
    const int winnerClass = classOf(*winner, bandwidth);
    for (const Candidate& other : candidates) {
        if (&other == winner || !other.measuring)
            continue;  // a finished measurement was weighed already
        const int otherClass = classOf(other, bandwidth);
        if (otherClass == kNoClass || otherClass > winnerClass)
            continue;  // it cannot take a preferred class's place
        if (otherClass < winnerClass || other.samples < kDecidingSamples || other.score <= winner->score)
            return nullptr;
    }
    return best;
}

Node* NodeSelector::_evaluate() const {
    const String time = jx::core::DateTime::now().timeText();
    return choose(candidates(), m_bandwidth, [this, &time](const String& line) {
        if (m_log)
            m_log->console(time + line);
    });
}

bool NodeSelector::_anyRunning() const {
    for (const auto& item : m_items) {
        if (item->isRunning())
            return true;
    }
    return false;
}

// The first stored failure that says something: a node's error, or "No nats are ready!".
Error NodeSelector::_firstError() const {
    for (const auto& item : m_items) {
        const Error& error = item->lastError();
        if (error.code > 0 || !error.message.isEmpty())
            return error;
    }
    return Error{};
}

}  // namespace tunnel
