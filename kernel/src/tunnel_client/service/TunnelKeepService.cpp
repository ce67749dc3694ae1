#include "service/TunnelKeepService.h"

#include "client/ITunnelContext.h"
#include "jx/core/Assert.h"
#include "jx/util/ILogRecorder.h"
#include "jx/util/PeerText.h"
#include "node/Node.h"
#include "service/NodeSelectService.h"
#include "service/UpstreamBindService.h"

namespace tunnel {

TunnelKeepService::TunnelKeepService(ITunnelContext* context)
    : m_context(context),
      m_checkTimer(kCheckMs),
      m_retryTimer(0),
      m_optimizeTimer(kOptimizeMs),
      m_optimize(context) {
    JX_ASSERT(m_context, "kernel/src/tunnel_client/service/TunnelKeepService");
    // Both expired from the start: the first tick checks, and the first optimise check is due at once.
    m_checkTimer.shorten(kCheckMs);
    m_optimizeTimer.shorten(kOptimizeMs);
}

void TunnelKeepService::tick() {
    if (!m_checkTimer.expired())
        return;
    m_checkTimer.reset();
    _processKeep();
    _processRebind();
}

void TunnelKeepService::_processKeep() {
    UpstreamBindService* bind = m_context->upstreamBindService();
    if (!bind->isBound())
        return;
    if (!bind->isOpening()) {
        m_context->log()->warn("Not alive, to unbind!");
        bind->unbind();
        return;
    }
    // Without an unbind the timer stays expired and the check repeats on the next tick.
    if (!m_optimizeTimer.expired())
        return;
    if (m_optimize.bandwidthIsHigh() && !m_onBandwidth) {
        m_context->log()->info("Optimize as bandwidth, to unbind.");
        bind->unbind();
        m_optimizeTimer.reset();
    } else if (m_optimize.bandwidthIsLow() && m_onBandwidth) {
        m_context->log()->info("Optimize as standard, to unbind.");
        bind->unbind();
        m_optimizeTimer.reset();
    }
}

void TunnelKeepService::_processRebind() {
    if (m_context->upstreamBindService()->isBound())
        return;
    if (m_retryTimer.interval() != 0) {
        if (!m_retryTimer.expired())
            return;
        m_retryTimer.reset();
    }
    NodeSelectService* selection = m_context->nodeSelectService();
    if (selection->isSelecting())
        return;
    m_context->log()->info("Selecting switchs ...");
    const bool started = selection->select(
        m_context->loginInfo(), m_context->targetId(), m_optimize.bandwidthIsHigh(),
        [this](Node* node) { _onSelected(node); }, [this](const Error& error) { _onSelectFailed(error); });
    JX_ASSERT(started, "kernel/src/tunnel_client/service/TunnelKeepService");
}

void TunnelKeepService::_onSelected(Node* node) {
    m_onBandwidth = node->isBandwidth();
    m_context->upstreamBindService()->bind(node->address());
    m_failures = 0;
    m_retryTimer.setInterval(0);
}

void TunnelKeepService::_onSelectFailed(const Error& error) {
    m_context->log()->warn(error.message.isEmpty() ? jx::core::String("No switchs are available!")
                                                   : jx::util::peerText(error.message));
    if (m_failures++ >= kFailuresBeforeBackOff - 1) {
        m_context->log()->info("Too many errors, reselect later.");
        m_retryTimer.setInterval(kRetryMs);
    }
}

}  // namespace tunnel
