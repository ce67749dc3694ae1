#include "Platform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "jx/core/File.h"

using jx::core::String;

namespace tunnel {

namespace {

String environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? jx::core::fromUtf8(value, static_cast<int>(std::strlen(value))) : String();
}

String homeDirectory() {
    String home = environment("HOME");
    if (home.isEmpty()) {
        if (const passwd* entry = ::getpwuid(::getuid()))
            home = String(entry->pw_dir);
    }
    return home;
}

// The base with every trailing "/" removed, then the leaf.
String below(String base, const char* leaf) {
    base.trimRight(U'/');
    return base + leaf;
}

}  // namespace

String appDirectory() {
    const String dataHome = environment("XDG_DATA_HOME");
    if (dataHome.startsWith("/"))
        return below(dataHome, "/Protect");
    return below(homeDirectory(), "/.local/share/Protect");
}

String debugDirectory() {
    const String temporary = environment("TMPDIR");
    if (!temporary.isEmpty())
        return below(temporary, "/.debug");
    const String runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return below(runtime, "/.debug");
    return below(homeDirectory(), "/.cache/Protect/.debug");
}

bool makePrivateDirectory(const String& path) {
    if (!jx::core::File::makeDirectories(path, 0700))
        return false;
    const std::string native = jx::core::File::normalizePath(path).utf8();
    struct stat info {};
    if (::lstat(native.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 0077) != 0 && ::chmod(native.c_str(), 0700) != 0)
        return false;
    return true;
}

}  // namespace tunnel
