#include "service/Platform.h"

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

// An unset and an empty HOME both fall back to the home directory in the user database for the
// real user id.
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
    // A relative value is ignored, as the XDG rules demand; an unset one arrives as an empty
    // string and fails the same test.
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

DirectoryProblem makePrivateDirectory(const String& path) {
    const std::string native = jx::core::File::normalizePath(path).utf8();
    struct stat info {};
    // lstat() does not follow a link at the path, which is what lets the S_ISLNK test see it.
    // After a creation it runs again, so the checks below also apply to the new directory.
    if (::lstat(native.c_str(), &info) != 0) {
        if (!jx::core::File::makeDirectories(path, 0700) || ::lstat(native.c_str(), &info) != 0)
            return DirectoryProblem::NotCreatable;
    }
    if (S_ISLNK(info.st_mode))
        return DirectoryProblem::SymbolicLink;
    if (!S_ISDIR(info.st_mode))
        return DirectoryProblem::NotADirectory;
    if (info.st_uid != ::geteuid())
        return DirectoryProblem::OtherOwner;
    // Mode 0755 leaves 0055 under the mask and is changed to 0700; mode 0700 leaves 0 and needs no
    // call.
    if ((info.st_mode & 0077) != 0 && ::chmod(native.c_str(), 0700) != 0)
        return DirectoryProblem::NotPrivate;
    return DirectoryProblem::None;
}

const char* describe(DirectoryProblem problem) {
    switch (problem) {
        case DirectoryProblem::None:
            return "";
        case DirectoryProblem::NotCreatable:
            return "cannot be created";
        case DirectoryProblem::NotADirectory:
            return "is not a directory";
        case DirectoryProblem::SymbolicLink:
            return "is a symbolic link";
        case DirectoryProblem::OtherOwner:
            return "belongs to another user";
        case DirectoryProblem::NotPrivate:
            return "cannot be made private";
    }
    return "";
}

}  // namespace tunnel
