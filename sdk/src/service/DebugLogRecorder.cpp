#include "service/DebugLogRecorder.h"

#include <cstdio>

#include "service/SessionDirectories.h"

using jx::core::String;

namespace tunnel {

namespace {
constexpr int kPrivateFile = 0600;
// The owner's execute bit, absent from the file mode, is what permits entering the directory.
constexpr int kPrivateDirectory = 0700;
}  // namespace

DebugLogRecorder::DebugLogRecorder(const String& directory, int mode)
    : m_file(directory, kPrivateFile, kPrivateDirectory), m_mode(mode) {}

std::unique_ptr<DebugLogRecorder> DebugLogRecorder::create(const String& directory, int mode) {
    // Console and Silent skip this check, so a bad directory does not affect them.
    if (mode == File) {
        const DirectoryProblem problem = makePrivateDirectory(directory);
        if (problem != DirectoryProblem::None) {
            std::fprintf(stderr, "[PROTECT] file logs off: debug directory %s %s\n", directory.utf8().c_str(),
                         describe(problem));
            // The file recorder is still constructed with this directory, but in Silent mode no
            // line is passed to it.
            mode = Silent;
        }
    }
    return std::make_unique<DebugLogRecorder>(directory, mode);
}

void DebugLogRecorder::info(const String& line) {
    if (m_mode == File) {
        m_file.info(line);
    } else if (m_mode == Console) {
        m_console.info(line);
    }
}

void DebugLogRecorder::warn(const String& line) {
    if (m_mode == File) {
        m_file.warn(line);
    } else if (m_mode == Console) {
        m_console.warn(line);
    }
}

void DebugLogRecorder::error(const String& line) {
    if (m_mode == File) {
        m_file.error(line);
    } else if (m_mode == Console) {
        m_console.error(line);
    }
}

void DebugLogRecorder::console(const String& line) {
    if (m_mode == File) {
        m_file.console(line);
    } else if (m_mode == Console) {
        m_console.console(line);
    }
}

}  // namespace tunnel
