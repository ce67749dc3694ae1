#pragma once

namespace jx::core {

// A lock behind an interface, so a LockGuard can hold an in-process lock or a file lock alike.
class ILock {
  public:
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual bool tryLock() = 0;
    virtual bool isLocked() const = 0;
    virtual ~ILock() = default;
};

}  // namespace jx::core
