/*
 * Runs posted tasks on worker threads and hands their follow-ups back to whichever thread calls
 * poll(). A task travels through m_tasks to a worker, which gives it a FollowUp to fill in and
 * pushes that to m_results. Follow-ups wait there until poll() runs them, so the owner has to keep
 * calling it.
 */
#include "jx/util/TaskPool.h"

#include <utility>

#include "jx/core/Assert.h"

namespace jx::util {

using jx::core::Thread;

TaskPool::TaskPool(int threadCount) {
    for (int i = 0; i < threadCount; ++i) {
        auto thread = std::make_unique<Thread>();
        Thread* self = thread.get();
        const bool ret = thread->run([this, self] { workerLoop(self); });
        if (!ret)
            jx::core::raiseAssert("ret", "jx6/modules/util/src/dist/TaskPool", 26);
        m_threads.append(std::move(thread));
    }
}

TaskPool::~TaskPool() {
    // Queued tasks that no worker has taken yet are dropped, not run.
    m_tasks.clear();
    for (auto& thread : m_threads)
        thread->join(0);
    // One empty task per worker wakes every worker blocked in its wait, so it sees the stop request.
    for (int i = 0; i < m_threads.count(); ++i)
        m_tasks.push(Task());
    for (auto& thread : m_threads)
        thread->join(-1);
    m_threads.clear();
    m_tasks.clear();
    m_results.clear();
}

void TaskPool::post(Task task) {
    if (!task)
        return;
    ++m_pending;
    m_tasks.push(std::move(task));
}

void TaskPool::poll() {
    FollowUp followUp;
    while (m_results.pop(followUp, 0)) {
        --m_pending;
        if (followUp)
            followUp();
        followUp = nullptr;
    }
}

// Runs on each worker thread.
void TaskPool::workerLoop(Thread* self) {
    while (self->state() != Thread::State::STOPPING) {
        Task task;
        if (!m_tasks.pop(task, -1))
            continue;
        if (task) {
            FollowUp followUp;
            task(followUp);
            // Pushed even when the task left it empty, because poll() lowers m_pending once per
            // result.
            m_results.push(std::move(followUp));
        }
    }
}

}  // namespace jx::util
