#include "jx/core/Assert.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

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

// Plain write calls on a descriptor of our own: a broken invariant may fire while another thread holds
// a stdio lock (blocked in fgets on standard input, say), and anything that takes that lock would wait
// for it forever instead of ending the process.
void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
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
    // turn one broken invariant into a second, less readable crash. Nothing is flushed: a stdio lock
    // held by another thread would keep the process alive, broken, for good.
    _exit(255);
}

void fileAssertHandler(const String& report, const String& file, int line) {
    // Appended in one write, so reports of two processes never interleave; synced, since the process
    // ends next. Not through File: its advisory lock would lose the report to a concurrent writer.
    const std::string path = (File::applicationDirectory() + "/assert.log").utf8();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    writeAll(fd, reportText(report, file, line).utf8());
    ::fsync(fd);
    ::close(fd);
}

void consoleAssertHandler(const String& report, const String& file, int line) {
    writeAll(STDOUT_FILENO, reportText(report, file, line).utf8());
}

}  // namespace jx::core
