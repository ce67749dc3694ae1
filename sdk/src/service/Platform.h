#pragma once

#include "jx/core/String.h"

namespace tunnel {

// Per-user directories on Linux; both are recomputed on every start.

// $XDG_DATA_HOME/Protect when XDG_DATA_HOME is an absolute path, else $HOME/.local/share/Protect.
// Holds the wrapper's storage.
jx::core::String appDirectory();
// A private temporary place: $TMPDIR/.debug, else $XDG_RUNTIME_DIR/.debug, else
// $HOME/.cache/Protect/.debug. Never the shared /tmp itself. Root of the debug log files.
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
