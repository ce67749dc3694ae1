#include "jx/util/FileLogRecorder.h"

#include "jx/core/DateTime.h"
#include "jx/core/File.h"
#include "jx/core/RandomAccessFile.h"
#include "jx/util/Console.h"

namespace jx::util {

using jx::core::DateTime;
using jx::core::File;
using jx::core::String;

FileLogRecorder::FileLogRecorder() : FileLogRecorder(File::applicationDirectory()) {}

FileLogRecorder::FileLogRecorder(const String& baseDirectory, int fileMode, int directoryMode)
    : m_base(baseDirectory), m_fileMode(fileMode), m_directoryMode(directoryMode) {}

void FileLogRecorder::info(const String& line) {
    record("TIP", nullptr, " ", line);
}

void FileLogRecorder::warn(const String& line) {
    record("WARN", "warn", " <WARN> ", line);
}

void FileLogRecorder::error(const String& line) {
    record("ERROR", "error", " <ERR> ", line);
}

void FileLogRecorder::console(const String& line) {
    writeConsole(line);
}

void FileLogRecorder::record(const char* tag, const char* levelDirectory, const char* consoleTag,
                             const String& line) {
    // One clock reading, so a line written at midnight carries the date of its own file.
    const DateTime now = DateTime::now();
    const String time = now.timeText();
    const String fileName = now.dateText() + ".log";
    const String text = time + "\t" + tag + "\t" + line + "\r\n";

    // Every level goes to the shared log directory; warnings and errors get a second copy, so an
    // error lands in both log and error under m_base.
    appendLine(m_base + "/log", fileName, text);
    if (levelDirectory)
        appendLine(m_base + "/" + levelDirectory, fileName, text);
    // Printed even when the file writes fail, since appendLine() reports nothing back.
    writeConsole(time + consoleTag + line);
}

void FileLogRecorder::appendLine(const String& directory, const String& fileName, const String& text) {
    // Failures lose the line; the next call tries again.
    if (!File::makeDirectories(directory, m_directoryMode))
        return;
    // A link planted among the log files must not have lines appended wherever it points.
    File::appendFile(directory + "/" + fileName, jx::core::toUtf8(text), m_fileMode,
                     jx::core::RandomAccessFile::NoFollow);
}

}  // namespace jx::util
