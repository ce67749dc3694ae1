#include "tunnel_client/client/LatencyDetector.h"

#include <algorithm>
#include <climits>
#include <numeric>

#include "jx/core/Number.h"
#include "jx/core/Timer.h"
#include "tunnel_client/client/DicRpc.h"

namespace tunnel {

using jx::core::Binary;
using jx::core::Dictionary;

LatencyDetector::LatencyDetector(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                                 const LoginInfo& loginInfo, int64_t targetId, int queryCount)
    : SessionClient(selector, node, loginInfo), m_targetId(targetId), m_remaining(queryCount) {}

LatencyDetector::~LatencyDetector() = default;

void LatencyDetector::loggedIn(const Dictionary<Binary>&) {
    _latencyQuery();
}

void LatencyDetector::sessionFailed(const Error& error) {
    _fail(error);
}

int LatencyDetector::scoreOf(const std::vector<int>& samples) {
    if (samples.empty())
        return -1;
    const double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
    const double avg = sum / static_cast<double>(samples.size());
    const double max = *std::max_element(samples.begin(), samples.end());
    const double score = avg + std::min(7.5, (max - avg) / 2) + 0.5;
    // A node answering near INT_MAX must not push the conversion out of range.
    return score >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(score);
}

void LatencyDetector::_latencyQuery() {
    m_askedAt = jx::core::Timer::now();
    Dictionary<Binary> params;
    params.set("target_id", jx::core::toUtf8(jx::core::Int64::format(m_targetId)));
    rpc()->call(
        "latency_query", params, [this](const Dictionary<Binary>& result) { _onLatency(result); },
        [this](const Error& error) { _fail(error); });
}

void LatencyDetector::_onLatency(const Dictionary<Binary>& result) {
    const int latency = jx::core::Int32::parse(jx::core::fromUtf8(result["latency"]));
    if (latency < 0) {
        m_samples.clear();
        _fail(Error{-1, "No nats are ready!"});
        return;
    }
    const int32_t elapsed = static_cast<int32_t>(jx::core::Timer::now() - m_askedAt);
    // A negative round trip is a clock step: the node's answer alone is the sample.
    const int64_t sample = elapsed < 0 ? latency : static_cast<int64_t>(latency) + elapsed;
    m_samples.push_back(static_cast<int>(std::min<int64_t>(sample, INT_MAX)));
    if (m_remaining-- > 1) {
        _latencyQuery();
        return;
    }
    m_running = false;
    disconnect();
}

// The first failure stands: a refused login is followed by the close of the connection, which must not
// replace the node's error.
void LatencyDetector::_fail(const Error& error) {
    if (!m_running)
        return;
    m_running = false;
    disconnect();
    m_lastError = error;
}

void LatencyDetector::connectionEnded() {
    if (onEnded)
        onEnded();
}

}  // namespace tunnel
