#pragma once

#include "jx/core/String.h"

namespace tunnel {

// The session's directories below the host platform's (platform::IDirectories), asked again on every
// start, each with every trailing "/" of the platform's directory removed. Under the SDK lock.

// "<documents>/Protect": holds the wrapper's storage.
jx::core::String appDirectory();
// "<temporary>/.debug": root of the debug log files.
jx::core::String debugDirectory();

// Why a directory cannot hold files only this user may read.
enum class DirectoryProblem { None, NotCreatable, NotADirectory, SymbolicLink, OtherOwner, NotPrivate };

// Creates the directory owner-only (0700), or tightens an existing one of ours to 0700. Anything but
// a real directory owned by this user is refused as it is: another user could read or redirect what
// we write there.
DirectoryProblem makePrivateDirectory(const jx::core::String& path);
// "is a symbolic link", "belongs to another user", ...; "" for None.
const char* describe(DirectoryProblem problem);

}  // namespace tunnel
