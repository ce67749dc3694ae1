#include "jx/util/ConsoleLogRecorder.h"

#include "jx/core/DateTime.h"
#include "jx/util/Console.h"

namespace jx::util {

using jx::core::DateTime;
using jx::core::String;

void ConsoleLogRecorder::info(const String& line) {
    writeConsole(DateTime::now().timeText() + " " + line);
}

void ConsoleLogRecorder::warn(const String& line) {
    writeConsole(DateTime::now().timeText() + " <WARN> " + line);
}

void ConsoleLogRecorder::error(const String& line) {
    writeConsole(DateTime::now().timeText() + " <ERR> " + line);
}

void ConsoleLogRecorder::console(const String& line) {
    writeConsole(line);
}

}  // namespace jx::util
