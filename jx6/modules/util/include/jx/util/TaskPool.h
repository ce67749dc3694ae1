#pragma once

#include <functional>
#include <memory>

#include "jx/core/Array.h"
#include "jx/core/AtomicQueue.h"
#include "jx/core/Thread.h"

namespace jx::util {

// Runs blocking work on a fixed set of worker threads and hands each task's follow-up back to the
// owner's thread. A task runs on a worker and may leave a callable in its follow-up slot; poll(),
// called by the owner, runs those follow-ups in completion order. post, poll, pending and destruction
// belong to the owner's thread; tasks must not touch the owner's state.
class TaskPool {
  public:
    using FollowUp = std::function<void()>;
    using Task = std::function<void(FollowUp&)>;

    explicit TaskPool(int threadCount);
    // Drops queued tasks, waits for running ones and discards every follow-up not yet polled.
    virtual ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // An empty task is ignored.
    void post(Task task);
    // Runs every follow-up already delivered, without blocking.
    void poll();
    // Tasks posted and not yet collected by poll(); 0 means everything ran and was collected.
    int pending() const { return m_pending; }

  private:
    void workerLoop(jx::core::Thread* self);

    jx::core::Array<std::unique_ptr<jx::core::Thread>> m_threads;
    jx::core::AtomicQueue<Task> m_tasks;
    jx::core::AtomicQueue<FollowUp> m_results;
    int m_pending = 0;
};

}  // namespace jx::util
