#pragma once

#include "jx/core/ILock.h"

namespace jx::core {

// Holds a lock for one scope; a null lock makes it a no-op. The lock is borrowed.
class LockGuard {
  public:
    explicit LockGuard(ILock* lock) : m_lock(lock) {
        if (m_lock)
            m_lock->lock();
    }
    explicit LockGuard(ILock& lock) : LockGuard(&lock) {}
    virtual ~LockGuard() {
        if (m_lock)
            m_lock->unlock();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    ILock* m_lock;  // not owned
};

}  // namespace jx::core
