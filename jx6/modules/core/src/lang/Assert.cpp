#include "jx/core/Assert.h"

#include <unistd.h>
#include <atomic>
#include <cstdio>

#include "jx/core/DateTime.h"
#include "jx/core/File.h"

namespace jx::core {

namespace {

// The file handler is in place before any code runs (constant initialisation).
std::atomic<AssertHandler> g_handler{&fileAssertHandler};

// Lines end in CR LF; the report closes with an empty line.
String reportText(const String& report, const String& file, int line) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", line);
    String text("Program assert lunched.\r\n");
    text += "- Time:   " + DateTime::now().dateTimeText() + "\r\n";
    text += "- File:   " + file + "\r\n";
    text += "- Line:   " + String(number) + "\r\n";
    text += "- Report: " + report + "\r\n";
    text += "\r\n";
    return text;
}

}  // namespace

bool setAssertHandler(AssertHandler handler, AssertHandler* previous) {
    if (handler == nullptr)
        return false;
    const AssertHandler old = g_handler.exchange(handler);
    if (previous)
        *previous = old;
    return true;
}

void raiseAssert(const char* expression, const char* file, int line) {
    raiseAssert(String(expression ? expression : ""), String(file ? file : ""), line);
}

void raiseAssert(const String& report, const String& file, int line) {
    if (const AssertHandler handler = g_handler.load())
        handler(report, file, line);
    // Leave at once: running static destructors while other threads still use those objects would
    // turn one broken invariant into a second, less readable crash.
    std::fflush(nullptr);
    _exit(255);
}

void fileAssertHandler(const String& report, const String& file, int line) {
    File::appendFile(File::applicationDirectory() + "/assert.log", toUtf8(reportText(report, file, line)));
}

void consoleAssertHandler(const String& report, const String& file, int line) {
    const std::string text = reportText(report, file, line).utf8();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace jx::core
