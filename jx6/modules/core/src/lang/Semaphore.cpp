/*
 * A counting semaphore: signal() adds permits under the mutex and wait() takes one.
 */
#include "jx/core/Semaphore.h"

#include <chrono>

namespace jx::core {

// A negative timeout waits without limit and 0 only polls. False means that no permit was taken.
bool Semaphore::wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs < 0) {
        m_cond.wait(lock, [this] { return m_count > 0; });
    } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_count > 0; })) {
        return false;
    }
    --m_count;
    return true;
}

bool Semaphore::signal(int n) {
    if (n <= 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count += n;
    }
    if (n == 1) {
        m_cond.notify_one();
    } else {
        m_cond.notify_all();
    }
    return true;
}

// Drains the permits by polling, so it does not block.
void Semaphore::reset() {
    while (wait(0)) {
    }
}

}  // namespace jx::core
