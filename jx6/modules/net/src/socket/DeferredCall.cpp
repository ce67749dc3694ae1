/*
 * Runs a function later through the selector, holding one pending call at a time. Destruction
 * cancels it, so the selector must outlive a pending call.
 */
#include "jx/net/DeferredCall.h"

#include "jx/core/Assert.h"
#include "jx/net/SocketEventSelector.h"

namespace jx::net {

DeferredCall::DeferredCall(SocketEventSelector* selector) : m_selector(selector) {
    JX_ASSERT(m_selector, "jx6/modules/net/src/socket/DeferredCall");
}

DeferredCall::~DeferredCall() {
    cancel();
}

void DeferredCall::post(std::function<void()> fn) {
    m_fn = std::move(fn);
    // Already scheduled: of two posts before the run, only the second function is called.
    if (m_pending)
        return;
    m_pending = true;
    m_selector->_schedule(this);
}

void DeferredCall::cancel() {
    if (!m_pending)
        return;
    m_pending = false;
    m_fn = nullptr;
    m_selector->_unschedule(this);
}

// Taken out first: the function may post again or destroy this object.
void DeferredCall::_run() {
    m_pending = false;
    std::function<void()> fn = std::move(m_fn);
    m_fn = nullptr;
    if (fn)
        fn();
}

}  // namespace jx::net
