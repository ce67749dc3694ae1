#pragma once

#include <cstdint>

#include "jx/core/Timer.h"

namespace tunnel {

// A byte count per time window: the running total and the total of the last completed window.
class Counter {
  public:
    virtual ~Counter() = default;
    void add(int64_t n) { m_current += n; }
    void roll() {
        m_last = m_current;
        m_current = 0;
    }
    int64_t last() const { return m_last; }
    int64_t current() const { return m_current; }

  private:
    int64_t m_last = 0;
    int64_t m_current = 0;
};

// Bytes received from and sent to the node in fixed windows; rates describe the last completed window.
// Ticked by the downstream tunnel when a window ends (nextDeadline). Selector thread only.
class TrafficStat {
  public:
    explicit TrafficStat(int windowMs) : m_window(windowMs) {}
    virtual ~TrafficStat() = default;

    void addReceived(int64_t n) { m_received.add(n); }
    void addSent(int64_t n) { m_sent.add(n); }
    void tick();
    // Until the window ends.
    int nextDeadline() const { return m_window.remaining(); }
    // Bytes per second over the last completed window; 0 when the window length is not positive.
    int receivedRate() const { return _rate(m_received); }
    int sentRate() const { return _rate(m_sent); }

  private:
    int _rate(const Counter& counter) const;

    jx::core::Timer m_window;
    Counter m_received;
    Counter m_sent;
};

// The 10-second and the 60-second statistics of one downstream tunnel.
class TrafficStatGroup {
  public:
    static constexpr int kShortWindowMs = 10000;
    static constexpr int kLongWindowMs = 60000;

    virtual ~TrafficStatGroup() = default;
    void addReceived(int64_t n) {
        m_short.addReceived(n);
        m_long.addReceived(n);
    }
    void addSent(int64_t n) {
        m_short.addSent(n);
        m_long.addSent(n);
    }
    void tick() {
        m_short.tick();
        m_long.tick();
    }
    int nextDeadline() const {
        return jx::core::Timer::sooner(m_short.nextDeadline(), m_long.nextDeadline());
    }
    const TrafficStat& shortStat() const { return m_short; }  // 10 s
    const TrafficStat& longStat() const { return m_long; }    // 60 s

  private:
    TrafficStat m_short{kShortWindowMs};
    TrafficStat m_long{kLongWindowMs};
};

}  // namespace tunnel
