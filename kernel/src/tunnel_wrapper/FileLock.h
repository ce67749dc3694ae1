#pragma once

#include <memory>

#include "jx/core/ILock.h"
#include "jx/core/RandomAccessFile.h"
#include "jx/core/String.h"

namespace tunnel {

// An exclusive advisory lock on a file, between processes and between objects of one process. The
// file exists exactly while it is held and holds the owner text (a compact GUID made per object). It is
// opened without following a symbolic link, and created owner-only in an owner-only directory.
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
    // Never waits; false when held already (by anyone, this object included), or when the file could not
    // be opened or written (errorText() then says why; a file this call created is removed again).
    bool tryLock() override;
    bool isLocked() const override { return m_file != nullptr; }

    const jx::core::String& path() const { return m_path; }
    const jx::core::String& owner() const { return m_owner; }
    // Why the last tryLock() failed when the lock was not simply held by another: "Failed to open lock
    // file: " or "Failed to write lock file: " and the system's text; "" otherwise.
    const jx::core::String& errorText() const { return m_errorText; }

  protected:
    // Runs after each successful advisory lock, before the path is checked. Tests replace the file here.
    virtual void afterLocked() {}

  private:
    bool pathNamesOpenFile() const;
    std::unique_ptr<jx::core::RandomAccessFile> openLockFile(int openMode) const;

    jx::core::String m_path;
    jx::core::String m_owner;
    jx::core::String m_errorText;
    std::unique_ptr<jx::core::RandomAccessFile> m_file;  // open while held
};

}  // namespace tunnel
