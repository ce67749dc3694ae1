/*
 * Picks each directory by trying environment variables in order, then falls back to a fixed leaf
 * below the home; an unset variable and an empty one count alike.
 */
#include "platform/LinuxDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "jx/core/Binary.h"

using jx::core::String;

namespace tunnel::platform {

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

// The home with every trailing "/" removed, then the leaf.
String belowHome(const char* leaf) {
    // "/home/user/" and "/home/user" both give "/home/user/.local/share"; a home of "/" is trimmed
    // to nothing and gives "/.local/share".
    String home = homeDirectory();
    home.trimRight(U'/');
    return home + leaf;
}

}  // namespace

String LinuxDirectories::documentsDirectory() const {
    const String dataHome = environment("XDG_DATA_HOME");
    // A relative value such as "data" is passed over, and so is the empty string of an unset
    // variable.
    if (dataHome.startsWith("/"))
        return dataHome;
    return belowHome("/.local/share");
}

String LinuxDirectories::temporaryDirectory() const {
    const String temporary = environment("TMPDIR");
    if (!temporary.isEmpty())
        return temporary;
    const String runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime;
    return belowHome("/.cache/Protect");
}

}  // namespace tunnel::platform
