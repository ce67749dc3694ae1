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

// Creates the directory owner-only (0700), or tightens an existing one of ours to 0700. False when it
// is not a real directory owned by this user (another user could read or redirect what we write).
bool makePrivateDirectory(const jx::core::String& path);

}  // namespace tunnel
