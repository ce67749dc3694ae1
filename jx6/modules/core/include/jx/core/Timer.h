#pragma once

#include <cstdint>

namespace jx::core {

// Interval timer on a 32-bit millisecond tick; every time-out in the system is one of these.
// The tick comes from the monotonic clock, so a change of the wall clock neither expires nor freezes
// running timers. Differences are taken as signed 32-bit values, which keeps comparisons right across
// the wrap of the tick (about every 49.7 days).
class Timer {
  public:
    Timer() : m_start(now()), m_interval(0) {}
    explicit Timer(int intervalMs) : m_start(now()), m_interval(intervalMs < 0 ? 0 : intervalMs) {}
    virtual ~Timer() = default;
    Timer(const Timer&) = default;
    Timer& operator=(const Timer&) = default;

    void setInterval(int ms);
    int interval() const { return m_interval; }
    // True when the interval is 0, or when elapsed >= interval or elapsed < 0.
    bool expired() const;
    int remaining() const;
    // Restarts the period now (a timer with interval 0 is left alone).
    void reset();
    // Moves the start to the last period boundary not after now, so periodic work does not drift.
    void advance();
    // Makes the timer expire ms earlier.
    void shorten(int ms);
    // Deadlines are milliseconds from now until something falls due; NO_DEADLINE means nothing will.
    static constexpr int NO_DEADLINE = -1;
    // The earlier of two deadlines (NO_DEADLINE only when both are).
    static int sooner(int a, int b) {
        if (a < 0)
            return b;
        return b < 0 || a < b ? a : b;
    }
    // Milliseconds since the period began (signed 32-bit difference).
    int32_t elapsed() const { return static_cast<int32_t>(now() - m_start); }

    // The current tick: monotonic milliseconds truncated to 32 bits, plus the test offset.
    static uint32_t now();
    // Tests only: moves every tick forward by ms (time-outs of minutes are tested without sleeping).
    static void advanceTestClock(uint32_t ms);
    // Tests only: stops the monotonic part of the tick where it is, so that only advanceTestClock moves
    // it (for measures compared to the millisecond, which a slow machine would cross otherwise).
    static void holdTestClock();
    // Tests only: the offset back to 0 and the monotonic part running again.
    static void resetTestClock();

  private:
    uint32_t m_start;
    int32_t m_interval;
};

}  // namespace jx::core
