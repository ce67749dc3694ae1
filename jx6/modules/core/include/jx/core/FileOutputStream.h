#pragma once

#include "jx/core/OutputStream.h"
#include "jx/core/RandomAccessFile.h"

namespace jx::core {

// Whole-file writes and appends. The file is opened for writing with the writer lock (a second writer
// fails at once); without append it is emptied right after the lock is taken. The destructor syncs
// the file to storage and closes it.
class FileOutputStream : public OutputStream {
  public:
    // modeFlags: 0 or RandomAccessFile::NoFollow.
    FileOutputStream(const String& path, bool append, int permissions = 0644, int modeFlags = 0);
    ~FileOutputStream() override;

    bool isOpen() const { return m_file.isOpen(); }
    bool write(const Binary& data) override;
    bool flush() override;

  private:
    RandomAccessFile m_file;
};

}  // namespace jx::core
