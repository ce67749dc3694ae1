#include "FileLock.h"

#include <sys/stat.h>

#include "jx/core/File.h"
#include "jx/core/GUID.h"
#include "jx/core/Thread.h"

using jx::core::File;
using jx::core::RandomAccessFile;
using jx::core::String;

namespace tunnel {

namespace {
// The lock file holds who serves an access key; nobody else needs to read it.
constexpr int kPrivateFile = 0600;
constexpr int kPrivateDirectory = 0700;
constexpr int kRetryMs = 30;
// A holder deleting the file between our open and our lock makes us retry; more than a few such races
// in a row means someone keeps replacing the file, and we report "not locked".
constexpr int kMaxReplacedAttempts = 5;
}  // namespace

FileLock::FileLock(const String& path) : m_path(path), m_owner(jx::core::GUID().toCompactText()) {}

FileLock::~FileLock() {
    unlock();
}

void FileLock::lock() {
    while (!tryLock())
        jx::core::Thread::sleep(kRetryMs);
}

bool FileLock::tryLock() {
    if (m_file)
        return false;
    File::makeDirectories(File::directoryOf(File::normalizePath(m_path)), kPrivateDirectory);
    for (int attempt = 0; attempt < kMaxReplacedAttempts; ++attempt) {
        auto file = std::make_unique<RandomAccessFile>(m_path, RandomAccessFile::OpenOrCreate,
                                                       RandomAccessFile::ReadWrite,
                                                       RandomAccessFile::ShareNone, kPrivateFile);
        if (!file->isOpen())
            return false;  // held by another instance, or not creatable
        m_file = std::move(file);
        afterLocked();
        if (!pathNamesOpenFile()) {
            m_file.reset();  // we locked a file its holder had just deleted; the path names another now
            continue;
        }
        if (!m_file->write(jx::core::toUtf8(m_owner))) {
            m_file.reset();
            return false;
        }
        return true;
    }
    return false;
}

void FileLock::unlock() {
    if (!m_file)
        return;
    // Delete first: while we hold the lock nobody else can have locked what the path names.
    File::deleteFile(m_path);
    m_file.reset();
}

bool FileLock::pathNamesOpenFile() const {
    struct stat opened {};
    struct stat named {};
    if (::fstat(m_file->handle(), &opened) != 0)
        return false;
    if (::stat(File::normalizePath(m_path).utf8().c_str(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace tunnel
