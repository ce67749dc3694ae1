/*
 * Hands tasks from posting threads to one worker through a locked queue and a semaphore: each unit
 * lets the worker pop at most one task, run it, then lower the pending count.
 */
#include "jx/async/ThreadExecutor.h"

#include <utility>

#include "jx/core/Assert.h"
#include "jx/core/LockGuard.h"

namespace jx::async {

namespace {

constexpr const char* kSource = "jx6/modules/async/src/executor/ThreadExecutor";

}  // namespace

ThreadExecutor::ThreadExecutor() {
    // Started in the body, once every member the worker uses is constructed.
    const bool started = m_thread.run([this]() { this->_worker(); });
    JX_ASSERT(started, kSource);
}

ThreadExecutor::~ThreadExecutor() {
    JX_ASSERT(this->idle(), kSource);
    {
        jx::core::LockGuard guard(m_lock);
        m_stop = true;
    }
    m_ready.signal(1);
    m_thread.join(-1);
}

void ThreadExecutor::post(const std::function<void()>& task) {
    if (!task)
        return;
    {
        jx::core::LockGuard guard(m_lock);
        // Counted under the same lock as the push, so idle() cannot miss a queued task.
        ++m_pending;
        m_tasks.push(task);
    }
    m_ready.signal(1);
}

bool ThreadExecutor::idle() const {
    jx::core::LockGuard guard(m_lock);
    return m_pending == 0;
}

void ThreadExecutor::_worker() {
    for (;;) {
        m_ready.wait(-1);
        bool stop = false;
        std::function<void()> task;
        {
            jx::core::LockGuard guard(m_lock);
            stop = m_stop;
            m_tasks.pop(task);
        }
        if (task) {
            // Runs without m_lock, so a task may itself call post().
            task();
            // The task's captures go before it counts as finished: its owner may free what they hold.
            task = nullptr;
            jx::core::LockGuard guard(m_lock);
            JX_ASSERT(m_pending > 0, kSource);
            --m_pending;
        }
        // With two tasks queued at the stop, the first pass loops again; the second empties the
        // queue and returns, leaving one unit unused.
        if (stop) {
            jx::core::LockGuard guard(m_lock);
            if (m_tasks.isEmpty())
                return;
        }
    }
}

}  // namespace jx::async
