#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tunnel_client/client/SessionClient.h"

namespace tunnel {

// Measures one node for the node selection: once logged in it asks "latency_query" for the target,
// one question at a time, and keeps as a sample the node's answer (its own latency to the target) plus
// the round trip of the question. A negative answer means the node cannot reach the target: the samples
// are dropped and the measurement fails with "No nats are ready!". A connection that ends after login is
// not reported; the selection's deadline ends the wait. onEnded tells the selection when the connection
// is gone, so that it can measure the next node in its place. Owned by the node selection, which destroys
// it (and its connection) once it ended or with the selection. Selector thread only.
class LatencyDetector : public SessionClient {
  public:
    static constexpr int kQueryCount = 20;

    LatencyDetector(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                    const LoginInfo& loginInfo, int64_t targetId, int queryCount);
    ~LatencyDetector() override;

    // Until the last answer arrives or the measurement fails.
    bool isRunning() const { return m_running; }
    // -1 without samples; otherwise see scoreOf.
    int score() const { return scoreOf(m_samples); }
    // Code 0 and an empty message while nothing failed.
    const Error& lastError() const { return m_lastError; }
    const std::vector<int>& samples() const { return m_samples; }

    // The mean pushed up by half the spread to the worst sample, by at most 7.5 ms, rounded:
    // int(avg + min(7.5, (max - avg) / 2) + 0.5); -1 without samples.
    static int scoreOf(const std::vector<int>& samples);

    // The connection failed or closed, after any result: no sample can come any more and the descriptor
    // is given back. Fires once; the detector must not be destroyed inside it.
    std::function<void()> onEnded;

  protected:
    void connectionEnded() override;
    void loggedIn(const jx::core::Dictionary<jx::core::Binary>& result) override;
    void sessionFailed(const Error& error) override;

  private:
    void _latencyQuery();
    void _onLatency(const jx::core::Dictionary<jx::core::Binary>& result);
    void _fail(const Error& error);

    bool m_running = true;
    std::vector<int> m_samples;
    Error m_lastError{0, jx::core::String()};
    int64_t m_targetId;
    int m_remaining;
    uint32_t m_askedAt = 0;  // millisecond tick when the outstanding question left
};

}  // namespace tunnel
