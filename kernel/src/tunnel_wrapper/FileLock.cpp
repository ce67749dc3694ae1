#include "tunnel_wrapper/FileLock.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

String systemText(int error) {
    return String(std::strerror(error));
}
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
    m_errorText = String();
    File::makeDirectories(File::directoryOf(File::normalizePath(m_path)), kPrivateDirectory);
    for (int attempt = 0; attempt < kMaxReplacedAttempts; ++attempt) {
        // Created here or found: only a file this object created is removed when it cannot be written.
        bool created = true;
        auto file = openLockFile(RandomAccessFile::CreateNew);
        if (!file->isOpen() && file->error() == EEXIST) {
            created = false;
            file = openLockFile(RandomAccessFile::OpenExisting);
            if (!file->isOpen() && file->error() == ENOENT)
                continue;  // its holder deleted it between the two opens
        }
        if (!file->isOpen()) {
            if (file->error() != EWOULDBLOCK)
                m_errorText = "Failed to open lock file: " + systemText(file->error());
            return false;  // held by another instance, or not creatable
        }
        m_file = std::move(file);
        afterLocked();
        if (!pathNamesOpenFile()) {
            m_file.reset();  // we locked a file its holder had just deleted; the path names another now
            continue;
        }
        if (!m_file->write(jx::core::toUtf8(m_owner))) {
            // A full disk must read as such, not as another instance, and leave no empty lock behind.
            m_errorText = "Failed to write lock file: " + systemText(m_file->error());
            if (created)
                File::deleteFile(m_path);
            m_file.reset();
            return false;
        }
        return true;
    }
    return false;
}

std::unique_ptr<RandomAccessFile> FileLock::openLockFile(int openMode) const {
    // A symbolic link in place of the lock file is refused, never written through.
    return std::make_unique<RandomAccessFile>(m_path, openMode | RandomAccessFile::NoFollow,
                                              RandomAccessFile::ReadWrite, RandomAccessFile::ShareNone,
                                              kPrivateFile);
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
    if (::lstat(File::normalizePath(m_path).utf8().c_str(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace tunnel
