#include "jx/core/Sequence.h"

#include "jx/core/CriticalSection.h"
#include "jx/core/LockGuard.h"

namespace jx::core {

int32_t nextSequence() {
    // Never destroyed: a thread may still ask for a number while the process exits.
    static CriticalSection* const lock = new CriticalSection;
    static int32_t next = 1;
    LockGuard guard(lock);
    const int32_t value = next;
    next = value == 2147483647 ? 1 : value + 1;
    return value;
}

}  // namespace jx::core
