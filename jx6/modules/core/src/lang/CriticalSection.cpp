/*
 * A lock that its holding thread may take again, built on a recursive pthread mutex plus a count
 * of the holds. The count goes up after the mutex is taken and down before it is released, so both
 * changes happen under the mutex.
 */
#include "jx/core/CriticalSection.h"

#include <pthread.h>
#include <atomic>

#include "jx/core/Assert.h"

namespace jx::core {

namespace {
const char* const kSource = "jx6/modules/core/src/lang/CriticalSection";
}  // namespace

struct CriticalSection::Impl {
    pthread_mutex_t mutex;
    // Changed only by the holder; read by anyone through isLocked().
    std::atomic<int32_t> count{0};
};

CriticalSection::CriticalSection() : m_im(std::make_unique<Impl>()) {
    pthread_mutexattr_t attr;
    if (0 != pthread_mutexattr_init(&attr))
        raiseAssert("0 == pthread_mutexattr_init(&attr)", kSource, 87);
    if (0 != pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE)) {
        raiseAssert("0 == pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE)", kSource, 88);
    }
    if (0 != pthread_mutex_init(&m_im->mutex, &attr)) {
        raiseAssert("0 == pthread_mutex_init(&m_im->mutex, &attr)", kSource, 89);
    }
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() {
    pthread_mutex_destroy(&m_im->mutex);
}

void CriticalSection::lock() {
    pthread_mutex_lock(&m_im->mutex);
    m_im->count.fetch_add(1);
}

// Needs one call for each successful lock() or tryLock(), made by the holding thread: after two
// locks the first unlock only lowers the count to 1. With a count of 0 it does nothing.
void CriticalSection::unlock() {
    if (m_im->count.load() == 0)
        return;
    m_im->count.fetch_sub(1);
    pthread_mutex_unlock(&m_im->mutex);
}

bool CriticalSection::tryLock() {
    if (pthread_mutex_trylock(&m_im->mutex) != 0)
        return false;
    m_im->count.fetch_add(1);
    return true;
}

// True when a hold by whichever thread exists, not just the caller's. The answer may be out of
// date on return.
bool CriticalSection::isLocked() const {
    return m_im->count.load() > 0;
}

}  // namespace jx::core
