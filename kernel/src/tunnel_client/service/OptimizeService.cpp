#include "tunnel_client/service/OptimizeService.h"

#include "jx/core/Assert.h"
#include "tunnel_client/forward/ForwardTunnel.h"

namespace tunnel {

OptimizeService::OptimizeService(const ForwardTunnel* downstream) : m_downstream(downstream) {
    JX_ASSERT(m_downstream, "kernel/src/tunnel_client/service/OptimizeService");
}

bool OptimizeService::bandwidthIsHigh() const {
    const TrafficStat& recent = m_downstream->trafficStats().shortStat();
    return recent.receivedRate() > kHighRate || recent.sentRate() > kHighRate;
}

bool OptimizeService::bandwidthIsLow() const {
    const TrafficStatGroup& stats = m_downstream->trafficStats();
    for (const TrafficStat* stat : {&stats.shortStat(), &stats.longStat()}) {
        if (stat->receivedRate() > kLowRate || stat->sentRate() > kLowRate)
            return false;
    }
    return true;
}

}  // namespace tunnel
