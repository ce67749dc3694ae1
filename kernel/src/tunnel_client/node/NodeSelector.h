#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "jx/core/String.h"
#include "jx/core/Timer.h"
#include "tunnel_client/client/Error.h"
#include "tunnel_client/client/LoginInfo.h"

namespace jx::net {
class DeferredCall;
class SocketEventSelector;
}  // namespace jx::net
namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

class LatencyDetector;
class Node;

// One selection of a node: measures the candidates (a LatencyDetector each), at most 32 at a time in
// the order given, the next one as soon as a measurement's connection is gone, and, from 500 ms after
// the start (or sooner, once that pick is decided, see decidedEarly), picks on every tick the best node
// of the most preferred class that has a score:
// bandwidth nodes (only when asked for), standard nodes, defence nodes, then the last-resort nodes
// (recently failed ones and their /16 neighbours). Within a class the smallest score wins and the
// earlier node wins a tie; among the last resorts a node that failed itself comes only after every
// neighbour with a score, since a node that answers its measurement fast but then fails its opening
// would otherwise win every selection. It fails when the 10 s deadline passes, or sooner when every
// measurement ended without a usable score. Each comparison is a console line of the log (so it reaches
// standard output only where the session's log writes there, never when logging is off). The bound
// keeps the descriptors and memory of a selection small however many nodes the service lists; a node
// still waiting for its turn counts as under measurement.
//
// running -> finished (onSelected or onFailed, once). Owned by the NodeSelectService, which destroys it
// (and the detectors with their connections) on its next tick; the nodes and the log (may be null) are
// borrowed and outlive it. Selector thread only.
class NodeSelector {
  public:
    static constexpr int kCheckMs = 500;
    static constexpr int kDeadlineMs = 10000;
    // Measurements whose connections are open (or opening) at once.
    static constexpr int kMaxMeasuring = 32;
    // Answers a node needs before its score is taken as the one it would have at 500 ms.
    static constexpr int kDecidingSamples = 3;

    // A node as the evaluation sees it.
    struct Candidate {
        Node* node;  // not owned
        bool lastResort;
        int score;               // -1: no usable measurement yet
        int samples = 0;         // answers counted in the score
        bool measuring = false;  // its measurement is under way or waits for its turn
        bool failed = false;     // a last resort that failed itself, not only near a node that did
    };

    // lastResort: nodes near a failed one; failed: nodes that failed themselves (last resorts too).
    NodeSelector(jx::net::SocketEventSelector* selector, const std::vector<Node*>& nodes,
                 const std::vector<Node*>& lastResort, const std::vector<Node*>& failed,
                 const LoginInfo& loginInfo, int64_t targetId, bool bandwidth, jx::util::ILogRecorder* log);
    virtual ~NodeSelector();
    NodeSelector(const NodeSelector&) = delete;
    NodeSelector& operator=(const NodeSelector&) = delete;

    void tick();
    // Until tick() may decide: the 500 ms check (at once when the pick is decided early), then the
    // 10 s deadline; answers in between are followed by a tick anyway. None when not running.
    int nextDeadline() const;
    bool isRunning() const { return m_running; }
    // Detectors started whose connection is not gone yet.
    int measuring() const { return m_measuring; }
    // Once finished: the nodes measured with a score, and the nodes whose measurement timed out (no score,
    // and the connection gone or the deadline passed first). A node whose turn never came, or that was
    // still measuring when another node was selected, is in neither.
    const std::vector<Node*>& answered() const { return m_answered; }
    const std::vector<Node*>& unanswered() const { return m_unanswered; }
    // Every node of the selection with its score so far (ordinary nodes first, in node order).
    std::vector<Candidate> candidates() const;

    // The choice among candidates (ordinary ones first, in node order), or null. `print` gets one line
    // per candidate considered, or per class without one: " [Selector] Compare <masked> <score>ms for
    // standard", " [Selector] No valid standard nodes" (and bandwidth, defence, backup alike).
    static Node* choose(const std::vector<Candidate>& candidates, bool bandwidth,
                        const std::function<void(const jx::core::String&)>& print);
    // The choice the 500 ms evaluation would make, known before it, or null while it is not: the best
    // node so far has 3 answers, and every node still measuring that could take its place (in its class
    // or a preferred one) has 3 answers too and a higher score. A node of a preferred class still
    // measuring may yet score, so it always waits.
    static Node* decidedEarly(const std::vector<Candidate>& candidates, bool bandwidth);

    std::function<void(Node*)> onSelected;
    std::function<void(const Error&)> onFailed;

  private:
    struct NodeItem;

    void _startMeasurements();
    void _collectEnded();
    void _keepOutcomes(bool deadlinePassed);
    Node* _evaluate() const;
    bool _anyRunning() const;
    Error _firstError() const;

    jx::net::SocketEventSelector* m_selector;  // not owned
    jx::util::ILogRecorder* m_log;             // not owned, may be null
    LoginInfo m_loginInfo;
    int64_t m_targetId;
    // Declared before the items: it outlives the detectors whose ends it was posted for.
    std::unique_ptr<jx::net::DeferredCall> m_refill;
    std::vector<NodeItem*> m_ended;                  // items whose detector ended, not yet destroyed
    std::vector<std::unique_ptr<NodeItem>> m_items;  // ordinary nodes, then neighbours, then failed ones
    size_t m_next = 0;                               // the first item whose turn has not come
    int m_measuring = 0;
    jx::core::Timer m_checkTimer;
    jx::core::Timer m_deadline;
    bool m_running = true;
    bool m_bandwidth;
    std::vector<Node*> m_answered;    // not owned
    std::vector<Node*> m_unanswered;  // not owned
};

}  // namespace tunnel
