#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "jx/core/Semaphore.h"

namespace jx::core {

// A worker thread with a start handshake and a cooperative stop request. The owner calls run and
// join; the callable runs on the new thread and polls state() between units of work, returning when
// it reads STOPPING. An exception escaping the callable is reported to the assertion handler, which
// ends the process. A stopped Thread may run a new callable.
class Thread {
  public:
    enum class State : int32_t { STOPPED = 0, RUNNING = 1, STOPPING = 2 };

    Thread() = default;
    // Waits for the callable to return.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False at once when not STOPPED or when the platform refuses a thread. On true the worker has
    // announced itself: the state is RUNNING, or already STOPPED if the callable was quick.
    bool run(std::function<void()> callable);
    // Sets STOPPING on a running thread, then waits up to timeoutMs (negative: no limit, 0: poll) for
    // the callable to return. After a time-out the thread keeps running with the request set.
    void join(int timeoutMs = -1);
    State state() const { return m_state.load(std::memory_order_relaxed); }

    static void sleep(int ms);

  private:
    struct Start;
    static void* routine(void* start);
    void work(std::function<void()>& callable);

    // Written by the owner and the worker; the semaphore orders the start and finish hand-offs.
    std::atomic<State> m_state{State::STOPPED};
    Semaphore m_sem;
};

}  // namespace jx::core
