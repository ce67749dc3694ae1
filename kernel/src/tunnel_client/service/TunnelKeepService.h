#pragma once

#include "jx/core/Timer.h"
#include "service/OptimizeService.h"

namespace tunnel {

class ITunnelContext;
class Node;
struct Error;

// Keeps the tunnel of one tunnel client bound, checking every 100 ms: a client that failed or closed is
// unbound, and with nothing bound a node selection starts and its winner is bound. After 10 failed
// selections in a row, selections are at least 5 minutes apart until one succeeds. Once a minute it
// moves the tunnel between node classes: high traffic to a bandwidth node, low traffic back to a
// standard one (by unbinding; the next selection prefers the class). The context is borrowed and
// outlives the service. Selector thread only.
class TunnelKeepService {
  public:
    static constexpr int kCheckMs = 100;
    static constexpr int kOptimizeMs = 60000;
    static constexpr int kRetryMs = 300000;
    static constexpr int kFailuresBeforeBackOff = 10;

    explicit TunnelKeepService(ITunnelContext* context);
    virtual ~TunnelKeepService() = default;
    TunnelKeepService(const TunnelKeepService&) = delete;
    TunnelKeepService& operator=(const TunnelKeepService&) = delete;

    void tick();

    int failureCount() const { return m_failures; }
    bool isOnBandwidthNode() const { return m_onBandwidth; }

  private:
    void _processKeep();
    void _processRebind();
    void _onSelected(Node* node);
    void _onSelectFailed(const Error& error);

    ITunnelContext* m_context;  // not owned
    jx::core::Timer m_checkTimer;
    jx::core::Timer m_retryTimer;  // interval 0: no back-off
    int m_failures = 0;            // selections failed in a row
    jx::core::Timer m_optimizeTimer;
    bool m_onBandwidth = false;
    OptimizeService m_optimize;
};

}  // namespace tunnel
