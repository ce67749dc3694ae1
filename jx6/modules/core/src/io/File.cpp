#include "jx/core/File.h"

#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdio>

#include "jx/core/FileOutputStream.h"
#include "jx/core/RandomAccessFile.h"

namespace jx::core {

String File::normalizePath(const String& path) {
    String p = path;
    p.replace(U'\\', U'/');
    return p;
}

Binary File::readFile(const String& path, int modeFlags) {
    RandomAccessFile file(path, RandomAccessFile::OpenExisting | modeFlags, RandomAccessFile::Read, 3);
    Binary out;
    if (!file.read(out, INT_MAX))
        return Binary();
    return out;
}

bool File::writeFile(const String& path, const Binary& data, int permissions, int modeFlags) {
    FileOutputStream stream(path, false, permissions, modeFlags);
    return stream.isOpen() && stream.write(data) && stream.flush();
}

bool File::appendFile(const String& path, const Binary& data, int permissions, int modeFlags) {
    FileOutputStream stream(path, true, permissions, modeFlags);
    return stream.isOpen() && stream.write(data) && stream.flush();
}

bool File::deleteFile(const String& path) {
    return ::unlink(normalizePath(path).utf8().c_str()) == 0;
}

bool File::isDirectory(const String& path) {
    struct stat st {};
    return ::stat(normalizePath(path).utf8().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool File::makeDirectories(const String& path, int permissions) {
    const String target = normalizePath(path);
    if (isDirectory(target))
        return true;
    // Grow the path one component at a time: "/a/b" creates "/a" then "/a/b"; an empty component
    // (leading "/" or "a//b") only adds its separator.
    String prefix;
    int start = 0;
    // With "a/" the last pass starts at count() and sees an empty component, which creates
    // nothing.
    while (start <= target.count()) {
        int end = target.indexOf(U'/', start);
        if (end < 0)
            end = target.count();
        const String component = target.substring(start, end - start);
        prefix += component;
        // The result of mkdir is ignored because another process may create the directory first;
        // the final isDirectory() decides.
        if (!component.isEmpty() && !isDirectory(prefix)) {
            ::mkdir(prefix.utf8().c_str(), static_cast<mode_t>(permissions));
        }
        if (end < target.count())
            prefix += U'/';
        start = end + 1;
    }
    return isDirectory(target);
}

String File::directoryOf(const String& path) {
    const String p = normalizePath(path);
    const int slash = p.lastIndexOf(U'/');
    return slash < 0 ? String() : p.left(slash);
}

String File::fileNameOf(const String& path) {
    const String p = normalizePath(path);
    const int slash = p.lastIndexOf(U'/');
    return slash < 0 ? p : p.substring(slash + 1);
}

// Cuts at the last dot only: "a.tar.gz" gives "a.tar", and a name without a dot comes back whole.
String File::baseNameOf(const String& name) {
    const int dot = name.lastIndexOf(U'.');
    return dot < 0 ? name : name.left(dot);
}

String File::executablePath() {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(::getpid()));
    char buffer[1024];
    const ssize_t n = ::readlink(link, buffer, sizeof buffer);
    // A full buffer may hold a cut path: a wrong directory is worse than none.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer))
        return String();
    // readlink adds no terminating zero, so the length must be passed along.
    return fromUtf8(buffer, static_cast<int>(n));
}

String File::applicationDirectory() {
    return directoryOf(executablePath());
}

}  // namespace jx::core
