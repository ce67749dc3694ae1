#pragma once

#include <cstdint>

namespace tunnel {

// Bytes received from and sent to the node in fixed windows; rates describe the last completed window.
// It reads the running totals of its group when a window ends, so counting a packet touches the group
// alone. Time is passed in (the tick of jx::core::Timer::now()); a window ends at the first tick at or
// after its nominal end, which windowEnd() tells. One thread.
class TrafficStat {
  public:
    explicit TrafficStat(int windowMs, uint32_t start = 0) : m_windowMs(windowMs), m_start(start) {}

    // The current window starts now; the counts are kept.
    void start(uint32_t now) { m_start = now; }
    // When the current window ends.
    uint32_t windowEnd() const { return m_start + static_cast<uint32_t>(m_windowMs); }
    // Ends the window when due, taking the totals counted so far.
    void tick(uint32_t now, int64_t receivedTotal, int64_t sentTotal);
    // Bytes per second over the last completed window; 0 when the window length is not positive.
    int receivedRate() const { return _rate(m_lastReceived); }
    int sentRate() const { return _rate(m_lastSent); }

  private:
    int _rate(int64_t bytes) const;

    int m_windowMs;
    uint32_t m_start;
    int64_t m_lastReceived = 0;  // in the last completed window
    int64_t m_lastSent = 0;
    int64_t m_receivedAtStart = 0;  // the totals when the current window started
    int64_t m_sentAtStart = 0;
};

// The 10-second and the 60-second statistics of one tunnel.
class TrafficStatGroup {
  public:
    static constexpr int kShortWindowMs = 10000;
    static constexpr int kLongWindowMs = 60000;

    explicit TrafficStatGroup(uint32_t start = 0)
        : m_short(kShortWindowMs, start), m_long(kLongWindowMs, start) {}

    void start(uint32_t now) {
        m_short.start(now);
        m_long.start(now);
    }
    void addReceived(int64_t n) { m_received += n; }
    void addSent(int64_t n) { m_sent += n; }
    void tick(uint32_t now) {
        m_short.tick(now, m_received, m_sent);
        m_long.tick(now, m_received, m_sent);
    }
    // The earlier of the two windows' ends.
    uint32_t nextWindowEnd(uint32_t now) const {
        const auto until = [now](const TrafficStat& s) { return static_cast<int32_t>(s.windowEnd() - now); };
        return until(m_short) <= until(m_long) ? m_short.windowEnd() : m_long.windowEnd();
    }
    const TrafficStat& shortStat() const { return m_short; }  // 10 s
    const TrafficStat& longStat() const { return m_long; }    // 60 s

  private:
    int64_t m_received = 0;  // running totals
    int64_t m_sent = 0;
    TrafficStat m_short;
    TrafficStat m_long;
};

}  // namespace tunnel
