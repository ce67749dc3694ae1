#pragma once

#include <functional>

namespace jx::net {

class SocketEventSelector;

// Runs one function on the selector's next cycle, after that cycle's events are delivered: the way to
// act on something outside the callback that reported it (a result found while a constructor still
// runs, an object that must not be destroyed inside its own callback). While a call is pending the
// selector does not wait in poll. The owner holds the DeferredCall; destroying it, or cancel(), drops a
// call that has not run, so the function never outlives what it captured. The selector is borrowed and
// outlives the call. Selector thread only.
class DeferredCall {
  public:
    explicit DeferredCall(SocketEventSelector* selector);
    ~DeferredCall();
    DeferredCall(const DeferredCall&) = delete;
    DeferredCall& operator=(const DeferredCall&) = delete;

    // Replaces a function that has not run yet. Posted from inside a deferred function, it runs on the
    // cycle after.
    void post(std::function<void()> fn);
    void cancel();
    bool isPending() const { return m_pending; }

  private:
    friend class SocketEventSelector;
    void _run();

    SocketEventSelector* m_selector;  // not owned
    std::function<void()> m_fn;
    bool m_pending = false;
};

}  // namespace jx::net
