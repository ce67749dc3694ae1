#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tunnel::platform {

// Runs submitted work one piece at a time on a private worker thread, created on first use and
// joined by the destructor. Any thread. A child made by fork() must leave a queue whose thread its parent
// started alone, undestroyed: that thread runs only in the parent and may be waiting on the condition.
class SerialQueue {
  public:
    // name labels the worker thread (the first 15 bytes show in debuggers and /proc).
    explicit SerialQueue(std::string name);
    // Finishes the work already submitted, then joins the worker. No runSync may be in progress or
    // start while it runs.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Runs fn on the queue's thread and returns when it finished, rethrowing what it threw. Called
    // from work already on this queue it runs fn inline, since waiting for itself would never end.
    void runSync(const std::function<void()>& fn);
    // Queues fn and returns at once; fn runs on the queue's thread after the work submitted before it.
    // What it throws is dropped: nobody waits for it.
    void runAsync(std::function<void()> fn);
    // True on the queue's own thread.
    bool isCurrent() const;

  private:
    struct Task {
        const std::function<void()>* fn = nullptr;  // the caller's, who waits until done
        bool done = false;
        std::exception_ptr error;
        std::function<void()> owned;  // runAsync's work: the task is the queue's and deleted once run
    };

    void startIfNeeded();  // under m_mutex
    void workerLoop();

    const std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;      // the worker: a task or stop
    std::condition_variable m_finished;  // callers: their task is done
    std::deque<Task*> m_tasks;           // borrowed from waiting callers, or owned when fn is null
    bool m_stopping = false;
    std::thread m_worker;
};

}  // namespace tunnel::platform
