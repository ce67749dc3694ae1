#include "jx/core/RandomAccessFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

#include "jx/core/File.h"
#include "jx/core/SigPipeGuard.h"

namespace jx::core {

// State of a successfully opened file. offset is the logical position: pread and pwrite do not
// move the kernel's own, so positioned calls leave sequential ones undisturbed.
struct RandomAccessFile::Open {
    int fd = -1;
    String path;
    int64_t offset = 0;
    int access = 0;
};

namespace {

bool accessFlags(int access, int& flags) {
    switch (access) {
        case RandomAccessFile::Read:
            flags = O_RDONLY;
            return true;
        case RandomAccessFile::Write:
            flags = O_WRONLY;
            return true;
        case RandomAccessFile::ReadWrite:
            flags = O_RDWR;
            return true;
        default:
            return false;
    }
}

int openModeFlags(int openMode) {
    switch (openMode) {
        case RandomAccessFile::CreateNew:
            return O_CREAT | O_EXCL;
        case RandomAccessFile::OpenOrCreate:
            return O_CREAT;
        case RandomAccessFile::Append:
            return O_CREAT | O_APPEND;
        default:  // OpenExisting, TruncateExisting (emptied once locked) and unknown modes
            return 0;
    }
}

// ShareNone locks every opener, ShareRead only those that may write, so plain readers can join a
// ShareRead writer. The lock is advisory: it holds back only openers that ask for it too.
bool needsLock(int share, int access) {
    if (share == RandomAccessFile::ShareNone)
        return true;
    if (share == RandomAccessFile::ShareRead)
        return access != RandomAccessFile::Read;
    return false;
}

// errno of the failed call, or EIO when a short transfer left none.
int lastErrno() {
    return errno != 0 ? errno : EIO;
}

bool readFully(int fd, Binary& out, int64_t offset, int n) {
    out.resize(n);
    int done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, out.data() + done, static_cast<size_t>(n - done), offset + done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            const int failure = errno;
            out.clear();
            errno = failure;
            return false;
        }
        if (r == 0)
            break;  // the file shrank meanwhile
        done += static_cast<int>(r);
    }
    out.resize(done);
    return true;
}

// 0 when every byte was written, else the errno of the failure, taken before the guard's own calls.
int writeFully(int fd, const Binary& data, int64_t offset) {
    SigPipeGuard guard;
    int done = 0;
    while (done < data.length()) {
        const ssize_t w =
            pwrite(fd, data.data() + done, static_cast<size_t>(data.length() - done), offset + done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return lastErrno();
        if (w == 0)
            return ENOSPC;  // nothing written and no reason given: the device took no more
        done += static_cast<int>(w);
    }
    return 0;
}

}  // namespace

RandomAccessFile::RandomAccessFile(const String& path, int openMode, int access, int share, int permissions) {
    int flags = 0;
    if (!accessFlags(access, flags)) {
        m_error = EINVAL;
        return;
    }
    if ((openMode & NoFollow) != 0)
        flags |= O_NOFOLLOW;
    openMode &= ~NoFollow;
    const String normalized = File::normalizePath(path);
    const int fd = ::open(normalized.utf8().c_str(), flags | openModeFlags(openMode) | O_CLOEXEC,
                          static_cast<mode_t>(permissions));
    if (fd < 0) {
        m_error = lastErrno();
        return;
    }
    if (needsLock(share, access) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_error = lastErrno();
        ::close(fd);
        return;
    }
    // Truncation waits until the lock is held, so a writer that loses the race never empties the
    // file of the writer that holds it.
    if (openMode == TruncateExisting && ftruncate(fd, 0) != 0) {
        m_error = lastErrno();
        ::close(fd);
        return;
    }
    m_open = std::make_unique<Open>();
    m_open->fd = fd;
    m_open->path = normalized;
    m_open->access = access;
    if (openMode == Append)
        seek(0, 2);
}

RandomAccessFile::~RandomAccessFile() {
    if (!m_open)
        return;
    // An explicit unlock frees the lock even if a forked child still holds a copy of the
    // descriptor; closing alone would not.
    flock(m_open->fd, LOCK_UN);
    ::close(m_open->fd);
}

int RandomAccessFile::handle() const {
    return m_open ? m_open->fd : -1;
}

bool RandomAccessFile::isOpen() const {
    return m_open != nullptr;
}

bool RandomAccessFile::read(Binary& out, int maxBytes) {
    if (!readAt(out, position(), maxBytes))
        return false;
    // Advances by the bytes delivered, not by maxBytes: at position 8 of a 10-byte file, a read of
    // 5 gives 2 bytes and moves to 10. The next read succeeds with an empty result.
    m_open->offset += out.length();
    return true;
}

bool RandomAccessFile::readAt(Binary& out, int64_t offset, int n) const {
    if (!m_open || n < 0 || offset < 0)
        return false;
    const int64_t size = length();
    if (offset > size)
        return false;
    const int64_t count = std::min<int64_t>(size - offset, n);
    if (readFully(m_open->fd, out, offset, static_cast<int>(count)))
        return true;
    m_error = lastErrno();
    return false;
}

bool RandomAccessFile::write(const Binary& data) {
    // On failure the position stays put, although some of the bytes may already be in the file.
    if (!writeAt(data, position()))
        return false;
    m_open->offset += data.length();
    return true;
}

bool RandomAccessFile::writeAt(const Binary& data, int64_t offset) {
    if (!m_open || offset < 0)
        return false;
    const int failure = writeFully(m_open->fd, data, offset);
    if (failure != 0)
        m_error = failure;
    return failure == 0;
}

bool RandomAccessFile::flush() {
    if (!m_open)
        return false;
    if (fsync(m_open->fd) == 0)
        return true;
    m_error = lastErrno();
    return false;
}

// Origin 1 counts from the position, 2 from the end, anything else from the start. A target beyond
// the end is accepted and does not change the file; a negative one is refused and the position
// kept.
bool RandomAccessFile::seek(int64_t offset, int origin) {
    if (!m_open)
        return false;
    int64_t base = 0;
    if (origin == 1)
        base = m_open->offset;
    if (origin == 2)
        base = length();
    const int64_t target = base + offset;
    if (target < 0)
        return false;
    m_open->offset = target;
    return true;
}

int64_t RandomAccessFile::length() const {
    struct stat st {};
    if (!m_open || fstat(m_open->fd, &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_size);
}

int64_t RandomAccessFile::position() const {
    return m_open ? m_open->offset : 0;
}

bool RandomAccessFile::setLength(int64_t n) {
    if (!m_open || n < 0 || ftruncate(m_open->fd, static_cast<off_t>(n)) != 0)
        return false;
    // After shrinking, the position is pulled back to the new end, since a read beyond it would
    // fail. Growing leaves it alone.
    if (m_open->offset > n)
        m_open->offset = n;
    return true;
}

String RandomAccessFile::path() const {
    return m_open ? m_open->path : String();
}

}  // namespace jx::core
