#pragma once

#include <cstdint>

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
// Time is passed in (the tick of jx::core::Timer::now()); a window ends at the first tick at or after its
// nominal end, which windowEnd() tells. One thread.
class TrafficStat {
  public:
    explicit TrafficStat(int windowMs, uint32_t start = 0) : m_windowMs(windowMs), m_start(start) {}
    virtual ~TrafficStat() = default;

    // The current window starts now; the counts are kept.
    void start(uint32_t now) { m_start = now; }
    // When the current window ends.
    uint32_t windowEnd() const { return m_start + static_cast<uint32_t>(m_windowMs); }

    void addReceived(int64_t n) { m_received.add(n); }
    void addSent(int64_t n) { m_sent.add(n); }
    void tick(uint32_t now);
    // Bytes per second over the last completed window; 0 when the window length is not positive.
    int receivedRate() const { return _rate(m_received); }
    int sentRate() const { return _rate(m_sent); }

  private:
    int _rate(const Counter& counter) const;

    int m_windowMs;
    uint32_t m_start;
    Counter m_received;
    Counter m_sent;
};

// The 10-second and the 60-second statistics of one downstream tunnel.
class TrafficStatGroup {
  public:
    static constexpr int kShortWindowMs = 10000;
    static constexpr int kLongWindowMs = 60000;

    explicit TrafficStatGroup(uint32_t start = 0)
        : m_short(kShortWindowMs, start), m_long(kLongWindowMs, start) {}
    virtual ~TrafficStatGroup() = default;
    void start(uint32_t now) {
        m_short.start(now);
        m_long.start(now);
    }
    void addReceived(int64_t n) {
        m_short.addReceived(n);
        m_long.addReceived(n);
    }
    void addSent(int64_t n) {
        m_short.addSent(n);
        m_long.addSent(n);
    }
    void tick(uint32_t now) {
        m_short.tick(now);
        m_long.tick(now);
    }
    // The earlier of the two windows' ends.
    uint32_t nextWindowEnd(uint32_t now) const {
        const auto until = [now](const TrafficStat& s) { return static_cast<int32_t>(s.windowEnd() - now); };
        return until(m_short) <= until(m_long) ? m_short.windowEnd() : m_long.windowEnd();
    }
    const TrafficStat& shortStat() const { return m_short; }  // 10 s
    const TrafficStat& longStat() const { return m_long; }    // 60 s

  private:
    TrafficStat m_short;
    TrafficStat m_long;
};

}  // namespace tunnel
