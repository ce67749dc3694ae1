#pragma once

#include "jx/core/CriticalSection.h"
#include "jx/util/ILogRecorder.h"

namespace jx::util {

// Serialises every call to an inner recorder. The lock is recursive, so the inner recorder may log
// again from the same thread. A null inner recorder makes every call a no-op. Any thread.
class ThreadSafeLogRecorder : public ILogRecorder {
  public:
    explicit ThreadSafeLogRecorder(ILogRecorder* inner) : m_inner(inner) {}

    void info(const jx::core::String& line) override;
    void warn(const jx::core::String& line) override;
    void error(const jx::core::String& line) override;
    void console(const jx::core::String& line) override;

  private:
    ILogRecorder* m_inner;  // not owned; outlives this wrapper
    jx::core::CriticalSection m_lock;
};

}  // namespace jx::util
