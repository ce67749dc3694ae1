#include "jx/core/Sequence.h"

#include "jx/core/CriticalSection.h"
#include "jx/core/LockGuard.h"

namespace jx::core {

namespace {

// Never destroyed: a thread may still ask for a number while the process exits.
CriticalSection* counterLock() {
    static CriticalSection* const lock = new CriticalSection;
    return lock;
}

int32_t g_next = 1;  // guarded by counterLock()

}  // namespace

int32_t nextSequence() {
    LockGuard guard(counterLock());
    const int32_t value = g_next;
    g_next = value == 2147483647 ? 1 : value + 1;
    return value;
}

void setNextSequenceForTest(int32_t value) {
    LockGuard guard(counterLock());
    g_next = value < 1 ? 1 : value;
}

}  // namespace jx::core
