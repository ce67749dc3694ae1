/*
 * Submitters append task pointers to one deque under m_mutex, and a single worker takes them from
 * the front and runs them with the mutex released. runSync lends a task from its own stack and
 * waits; runAsync hands over a heap task. The worker tells the two apart by fn.
 */
#include "platform/SerialQueue.h"

#include <pthread.h>

#include <memory>

namespace tunnel::platform {

namespace {
// The queue whose worker runs on this thread; null elsewhere.
thread_local const SerialQueue* t_currentQueue = nullptr;
constexpr size_t kThreadNameLimit = 15;  // pthread_setname_np refuses longer names
}  // namespace

SerialQueue::SerialQueue(std::string name) : m_name(std::move(name)) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // going to sleep.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (!m_worker.joinable())
        return;
    // A process ending from inside a task destroys the queue on its own worker.
    if (isCurrent())
        m_worker.detach();
    else
        m_worker.join();
}

bool SerialQueue::isCurrent() const {
    return t_currentQueue == this;
}

void SerialQueue::runSync(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    Task task;
    task.fn = &fn;
    std::unique_lock<std::mutex> lock(m_mutex);
    startIfNeeded();
    m_tasks.push_back(&task);
    m_wake.notify_one();
    // All waiting callers share m_finished, so each checks its own done. Returning earlier would
    // leave the worker a pointer into a dead stack frame.
    m_finished.wait(lock, [&task] { return task.done; });
    if (task.error)
        std::rethrow_exception(task.error);
}

void SerialQueue::runAsync(std::function<void()> fn) {
    auto task = std::make_unique<Task>();
    task->owned = std::move(fn);
    std::lock_guard<std::mutex> guard(m_mutex);
    startIfNeeded();
    m_tasks.push_back(task.release());
    m_wake.notify_one();
}

void SerialQueue::startIfNeeded() {
    if (m_worker.joinable())
        return;
    // The submitter holds m_mutex, so the new thread waits at its first lock until the task is
    // queued.
    m_worker = std::thread([this] { workerLoop(); });
    ::pthread_setname_np(m_worker.native_handle(), m_name.substr(0, kThreadNameLimit).c_str());
}

void SerialQueue::workerLoop() {
    t_currentQueue = this;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        // Tested instead of m_stopping, so that work still queued at destruction is run first.
        if (m_tasks.empty())
            return;  // stopping
        Task* task = m_tasks.front();
        m_tasks.pop_front();
        lock.unlock();
        if (!task->fn) {
            std::unique_ptr<Task> owned(task);
            try {
                owned->owned();
            } catch (...) {
            }
            lock.lock();
            continue;
        }
        try {
            (*task->fn)();
        } catch (...) {
            task->error = std::current_exception();
        }
        lock.lock();
        // The last write to the task: once the mutex is free, the caller may return and the task
        // is gone.
        task->done = true;
        m_finished.notify_all();
    }
}

}  // namespace tunnel::platform
