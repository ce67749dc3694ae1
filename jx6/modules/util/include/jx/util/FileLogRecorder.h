#pragma once

#include "jx/core/String.h"
#include "jx/util/ILogRecorder.h"

namespace jx::util {

// Daily log files below a base directory, one line per call ("HH:MM:SS\tTIP\tline\r\n", WARN, ERROR):
// every level goes to base/log/<date>.log; warnings also to base/warn/<date>.log and errors to
// base/error/<date>.log. Each line is also echoed on the console, where console lines go too (they
// have no file line). Missing directories are created on
// every call and I/O failures lose the line silently. No lock: wrap it in a ThreadSafeLogRecorder
// when several threads log.
class FileLogRecorder : public ILogRecorder {
  public:
    // Below the running executable's directory.
    FileLogRecorder();
    // fileMode and directoryMode apply to what the recorder creates (before the process mask);
    // private logs pass 0600 and 0700.
    explicit FileLogRecorder(const jx::core::String& baseDirectory, int fileMode = 0644,
                             int directoryMode = 0777);

    void info(const jx::core::String& line) override;
    void warn(const jx::core::String& line) override;
    void error(const jx::core::String& line) override;
    void console(const jx::core::String& line) override;

    const jx::core::String& baseDirectory() const { return m_base; }

  private:
    void record(const char* tag, const char* levelDirectory, const char* consoleTag,
                const jx::core::String& line);
    void appendLine(const jx::core::String& directory, const jx::core::String& fileName,
                    const jx::core::String& text);

    jx::core::String m_base;
    int m_fileMode;
    int m_directoryMode;
};

}  // namespace jx::util
