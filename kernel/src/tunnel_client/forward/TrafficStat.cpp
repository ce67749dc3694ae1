#include "tunnel_client/forward/TrafficStat.h"

namespace tunnel {

void TrafficStat::tick() {
    if (!m_window.expired())
        return;
    m_window.advance();
    m_received.roll();
    m_sent.roll();
}

int TrafficStat::_rate(const Counter& counter) const {
    const int window = m_window.interval();
    if (window <= 0)
        return 0;
    return static_cast<int>(counter.last() * 1000 / window);
}

}  // namespace tunnel
