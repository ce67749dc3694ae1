#include "service/SessionDirectories.h"

#include <sys/stat.h>
#include <unistd.h>

#include "jx/core/File.h"
#include "platform/IDirectories.h"
#include "platform/IPlatform.h"

using jx::core::String;

namespace tunnel {

namespace {

// The base with every trailing "/" removed, then the leaf.
String below(String base, const char* leaf) {
    base.trimRight(U'/');
    return base + leaf;
}

}  // namespace

String appDirectory() {
    return below(platform::hostPlatform().directories().documentsDirectory(), "/Protect");
}

String debugDirectory() {
    return below(platform::hostPlatform().directories().temporaryDirectory(), "/.debug");
}

DirectoryProblem makePrivateDirectory(const String& path) {
    const std::string native = jx::core::File::normalizePath(path).utf8();
    struct stat info {};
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
