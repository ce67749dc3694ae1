#include "jx/core/FileOutputStream.h"

namespace jx::core {

FileOutputStream::FileOutputStream(const String& path, bool append, int permissions, int modeFlags)
    : m_file(path, (append ? RandomAccessFile::Append : RandomAccessFile::OpenOrCreate) | modeFlags,
             RandomAccessFile::Write, RandomAccessFile::ShareRead, permissions) {
    // Emptied only now that the writer lock is held.
    if (!append)
        m_file.setLength(0);
}

FileOutputStream::~FileOutputStream() {
    m_file.flush();
}

bool FileOutputStream::write(const Binary& data) {
    return m_file.write(data);
}

bool FileOutputStream::flush() {
    return m_file.flush();
}

}  // namespace jx::core
