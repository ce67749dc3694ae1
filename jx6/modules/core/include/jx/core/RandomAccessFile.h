#pragma once

#include <cstdint>
#include <memory>

#include "jx/core/Binary.h"
#include "jx/core/ISystemFileObject.h"
#include "jx/core/String.h"

namespace jx::core {

// A file with an explicit open mode, access and sharing. The offset is kept by the object, so reads
// and writes at explicit offsets never disturb it. Writers exclude each other with a non-blocking
// advisory lock on the whole file (flock): a second writer fails at once instead of waiting.
// Not thread-safe; one owner at a time.
class RandomAccessFile : public ISystemFileObject {
  public:
    enum OpenMode {
        CreateNew = 0,         // fails when the file exists
        OpenExisting = 1,      //
        OpenOrCreate = 2,      //
        TruncateExisting = 3,  // opens an existing file and empties it
        Append = 4,            // opens or creates, positioned at the end
    };
    // Or-ed into an open mode: the open fails (ELOOP) when the path's last component is a symbolic
    // link. Files kept in the library's own directories are opened so, since a link planted there
    // would have the library read or write wherever it points.
    static constexpr int NoFollow = 0x100;
    enum Access { Read = 1, Write = 2, ReadWrite = 3 };
    enum Share {
        ShareNone = 0,  // always locks
        ShareRead = 1,  // locks only for writing: readers share, a writer excludes
        ShareAll = 2,   // never locks (and every larger value)
    };

    // A failed open leaves the object closed for good (error() says why). permissions apply to a newly
    // created file (before the process mask); credentials and logs pass 0600.
    RandomAccessFile(const String& path, int openMode, int access, int share, int permissions = 0644);
    ~RandomAccessFile() override;
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;

    int handle() const override;

    // Every operation fails (false, 0 or empty) on a closed file.
    // Reads min(length - offset, maxBytes) bytes; fails when maxBytes < 0 or the offset is past the end.
    virtual bool read(Binary& out, int maxBytes);
    virtual bool readAt(Binary& out, int64_t offset, int n) const;
    // True only when every byte was written. A closed reader (pipe) never raises SIGPIPE here.
    virtual bool write(const Binary& data);
    virtual bool writeAt(const Binary& data, int64_t offset);
    // Forces the data to storage.
    virtual bool flush();
    virtual bool isOpen() const;
    // The errno of the failed open or of the last failed read, write or flush; 0 when none failed.
    int error() const { return m_error; }
    // origin 0: from the start, 1: from the offset, 2: from the end. Fails when the result is negative.
    virtual bool seek(int64_t offset, int origin);
    virtual int64_t length() const;
    virtual int64_t position() const;
    // Truncates or extends; an offset beyond n becomes n.
    virtual bool setLength(int64_t n);
    // The normalised path; empty when closed.
    virtual String path() const;

  private:
    struct Open;
    std::unique_ptr<Open> m_open;  // exists only while the file is open
    mutable int m_error = 0;       // const reads record their failure too
};

}  // namespace jx::core
