#pragma once

#include <memory>

#include "jx/core/ILock.h"
#include "jx/core/RandomAccessFile.h"
#include "jx/core/String.h"

namespace tunnel {

// An exclusive advisory lock on a file, between processes and between objects of one process. The
// file exists exactly while it is held and holds the owner text (a compact GUID made per object).
//
// Unlocking deletes the file while still holding the lock, then closes it; locking checks afterwards
// that the path still names the file it locked. Otherwise two instances could both hold "the" lock:
// one on a file just deleted, one on its replacement. One thread at a time.
class FileLock : public jx::core::ILock {
  public:
    explicit FileLock(const jx::core::String& path);
    ~FileLock() override;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Blocks, retrying every 30 ms, until the lock is taken.
    void lock() override;
    void unlock() override;
    // Never waits; false when held already (by anyone, this object included).
    bool tryLock() override;
    bool isLocked() const override { return m_file != nullptr; }

    const jx::core::String& path() const { return m_path; }
    const jx::core::String& owner() const { return m_owner; }

  protected:
    // Runs after each successful advisory lock, before the path is checked. Tests replace the file here.
    virtual void afterLocked() {}

  private:
    bool pathNamesOpenFile() const;

    jx::core::String m_path;
    jx::core::String m_owner;
    std::unique_ptr<jx::core::RandomAccessFile> m_file;  // open while held
};

}  // namespace tunnel
