#include "tunnel_client/engine/TrafficStat.h"

namespace tunnel {

void TrafficStat::tick(uint32_t now) {
    if (m_windowMs <= 0 || static_cast<int32_t>(now - windowEnd()) < 0)
        return;
    // To the last window boundary not after now, so windows do not drift.
    const uint32_t windows = (now - m_start) / static_cast<uint32_t>(m_windowMs);
    m_start += windows * static_cast<uint32_t>(m_windowMs);
    m_received.roll();
    m_sent.roll();
}

int TrafficStat::_rate(const Counter& counter) const {
    if (m_windowMs <= 0)
        return 0;
    return static_cast<int>(counter.last() * 1000 / m_windowMs);
}

}  // namespace tunnel
