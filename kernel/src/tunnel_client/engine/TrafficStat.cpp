#include "tunnel_client/engine/TrafficStat.h"

namespace tunnel {

void TrafficStat::tick(uint32_t now, int64_t receivedTotal, int64_t sentTotal) {
    if (m_windowMs <= 0 || static_cast<int32_t>(now - windowEnd()) < 0)
        return;
    // To the last window boundary not after now, so windows do not drift.
    const uint32_t windows = (now - m_start) / static_cast<uint32_t>(m_windowMs);
    m_start += windows * static_cast<uint32_t>(m_windowMs);
    m_lastReceived = receivedTotal - m_receivedAtStart;
    m_lastSent = sentTotal - m_sentAtStart;
    m_receivedAtStart = receivedTotal;
    m_sentAtStart = sentTotal;
}

int TrafficStat::_rate(int64_t bytes) const {
    if (m_windowMs <= 0)
        return 0;
    return static_cast<int>(bytes * 1000 / m_windowMs);
}

}  // namespace tunnel
