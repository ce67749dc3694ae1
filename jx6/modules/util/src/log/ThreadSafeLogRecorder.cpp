#include "jx/util/ThreadSafeLogRecorder.h"

#include "jx/core/LockGuard.h"

namespace jx::util {

using jx::core::LockGuard;
using jx::core::String;

void ThreadSafeLogRecorder::info(const String& line) {
    if (!m_inner)
        return;
    LockGuard guard(m_lock);
    m_inner->info(line);
}

void ThreadSafeLogRecorder::warn(const String& line) {
    if (!m_inner)
        return;
    LockGuard guard(m_lock);
    m_inner->warn(line);
}

void ThreadSafeLogRecorder::error(const String& line) {
    if (!m_inner)
        return;
    LockGuard guard(m_lock);
    m_inner->error(line);
}

void ThreadSafeLogRecorder::console(const String& line) {
    if (!m_inner)
        return;
    LockGuard guard(m_lock);
    m_inner->console(line);
}

}  // namespace jx::util
