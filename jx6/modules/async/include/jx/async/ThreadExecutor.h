#pragma once

#include <functional>

#include "jx/async/IExecutor.h"
#include "jx/core/CriticalSection.h"
#include "jx/core/Queue.h"
#include "jx/core/Semaphore.h"
#include "jx/core/Thread.h"

namespace jx::async {

// Runs posted tasks one at a time, in posting order, on one worker thread of its own (owned, started
// by the constructor, joined by the destructor). post and idle are callable from any thread and take
// m_lock. The owner destroys it only when idle(); destroying it with work left is a broken invariant.
class ThreadExecutor : public IExecutor {
  public:
    ThreadExecutor();
    ~ThreadExecutor() override;
    ThreadExecutor(const ThreadExecutor&) = delete;
    ThreadExecutor& operator=(const ThreadExecutor&) = delete;

    void post(const std::function<void()>& task) override;
    // No task queued or running: false from post() until the task has returned.
    bool idle() const;

  private:
    void _worker();

    jx::core::Thread m_thread;
    jx::core::Semaphore m_ready;  // one unit per posted task and one for the stop
    mutable jx::core::CriticalSection m_lock;
    jx::core::Queue<std::function<void()>> m_tasks;  // guarded by m_lock
    int m_pending = 0;                               // queued plus running; guarded by m_lock
    bool m_stop = false;                             // guarded by m_lock
};

}  // namespace jx::async
