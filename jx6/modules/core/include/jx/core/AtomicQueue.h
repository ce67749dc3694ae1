#pragma once

#include <utility>

#include "jx/core/Assert.h"
#include "jx/core/CriticalSection.h"
#include "jx/core/LockGuard.h"
#include "jx/core/Queue.h"
#include "jx/core/Semaphore.h"

namespace jx::core {

// Blocking FIFO for any number of producers and consumers. A consumer waits on the semaphore (one
// unit per queued item), never on the lock, which is held only to touch the queue.
template <typename T>
class AtomicQueue {
  public:
    AtomicQueue() = default;
    virtual ~AtomicQueue() { clear(); }
    AtomicQueue(const AtomicQueue&) = delete;
    AtomicQueue& operator=(const AtomicQueue&) = delete;

    void push(T value) {
        {
            LockGuard guard(m_lock);
            m_queue.push(std::move(value));
        }
        if (!m_sem.signal(1))
            raiseAssert("m_sem.signal()", "jx6/modules/core/src/lang/AtomicQueue", 37);
    }

    // Negative: no limit; 0: poll. False on time-out.
    bool pop(T& out, int timeoutMs = -1) {
        if (!m_sem.wait(timeoutMs))
            return false;
        LockGuard guard(m_lock);
        if (!m_queue.pop(out))
            raiseAssert("m_queue.pop(pvalue)", "jx6/modules/core/src/lang/AtomicQueue", 60);
        return true;
    }

    // Drops every queued item.
    void clear() {
        while (m_sem.wait(0)) {
            LockGuard guard(m_lock);
            if (!m_queue.pop())
                break;
        }
    }

  private:
    Queue<T> m_queue;
    Semaphore m_sem;
    CriticalSection m_lock;
};

}  // namespace jx::core
