#pragma once

#include <memory>

#include "jx/core/ILock.h"

namespace jx::core {

// Recursive mutex: a thread may take it again while it holds it. Any thread.
class CriticalSection : public ILock {
  public:
    CriticalSection();
    ~CriticalSection() override;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock() override;
    // Does nothing when nobody holds it. Only the holding thread may unlock.
    void unlock() override;
    bool tryLock() override;
    // True while any thread holds it.
    bool isLocked() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_im;
};

}  // namespace jx::core
