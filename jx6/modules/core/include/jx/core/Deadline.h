#pragma once

#include "jx/core/Timer.h"

namespace jx::core {

// A time-out that a negative value leaves open, as every synchronous call takes it ("timeoutMs,
// negative: none"). A Timer alone cannot say so: its negative interval is 0, expired at once.
class Deadline {
  public:
    explicit Deadline(int timeoutMs) : m_open(timeoutMs < 0), m_timer(timeoutMs) {}

    bool open() const { return m_open; }
    bool expired() const { return !m_open && m_timer.expired(); }
    // Milliseconds left; negative for an open deadline, and never negative for a closed one.
    int left() const { return m_open ? -1 : m_timer.remaining(); }

  private:
    bool m_open;
    Timer m_timer;
};

}  // namespace jx::core
