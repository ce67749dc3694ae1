#pragma once

#include <memory>

#include "jx/util/ConsoleLogRecorder.h"
#include "jx/util/FileLogRecorder.h"
#include "jx/util/ILogRecorder.h"

namespace tunnel {

// The session's log recorder: every line goes to daily files below the debug directory (and the
// console), to the console only, or nowhere. Holds no lock; the application wraps it.
class DebugLogRecorder : public jx::util::ILogRecorder {
  public:
    enum Mode { Silent = 0, Console = 1, File = 2 };  // any other value is silent

    DebugLogRecorder(const jx::core::String& directory, int mode);

    // File mode first makes the directory private. When that is impossible (it is another user's, a
    // link, or cannot be created) the recorder is silent rather than writing logs where others can read
    // or redirect them, and one line on standard error says why. Never null: a logging switch must not
    // stop protection.
    static std::unique_ptr<DebugLogRecorder> create(const jx::core::String& directory, int mode);

    void info(const jx::core::String& line) override;
    void warn(const jx::core::String& line) override;
    void error(const jx::core::String& line) override;
    // On the console in console and file mode (the file mode's echo), nowhere when silent.
    void console(const jx::core::String& line) override;

  private:
    jx::util::ConsoleLogRecorder m_console;
    jx::util::FileLogRecorder m_file;  // owner-only files and directories
    int m_mode;
};

}  // namespace tunnel
