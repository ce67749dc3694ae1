#pragma once

#include <functional>
#include <memory>

namespace jx::async {

// Completion-style event loop: operations register callbacks, and runOnce() completes them. Owns its
// state; has no thread and no descriptor of its own. Not thread-safe: every call, runOnce() included,
// comes from the one thread that drives the reactor, and every callback runs on that thread inside
// runOnce(). Nothing completes from inside the call that registered it. A runOnce() called from a
// callback returns at once.
//
// The owner keeps calling runOnce() until idle() before destroying the reactor; destroying a busy
// reactor is a broken invariant.
class Reactor {
  public:
    Reactor();
    virtual ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Runs task at the next drain of the completion queue; an empty task is ignored.
    void post(std::function<void()> task);
    // Calls callback(true) once ms milliseconds have passed, or callback(false) after cancelDelay().
    // Returns the delay's id, or 0 (nothing armed) for an empty callback or a negative ms.
    int delay(std::function<void(bool)> callback, int ms);
    // Id 0 and ids of no armed delay are ignored.
    void cancelDelay(int id);
    // One iteration: run queued completions, wait at most timeoutMs (negative: no bound from the
    // caller) but never past the next delay or check, then fire due delays and run the check.
    void runOnce(int timeoutMs);
    // Not inside runOnce() and nothing in flight.
    bool idle() const;

  protected:
    struct Impl;
    explicit Reactor(std::unique_ptr<Impl> impl);
    Impl& _state() { return *m_impl; }
    const Impl& _state() const { return *m_impl; }

    // Blocks at most ms milliseconds (negative: unbounded). The base sleeps.
    virtual void _wait(int ms);
    // Milliseconds until the subclass needs _tick(), or -1.
    virtual int _nextTick();
    // Periodic work of the subclass, once per iteration.
    virtual void _tick();
    // Debug builds: a broken invariant when another thread is inside runOnce(). Every entry point that
    // changes the reactor calls it, as the selector does.
    void _checkThread() const;

  private:
    void _fireDueDelays();

    std::unique_ptr<Impl> m_impl;
};

}  // namespace jx::async
