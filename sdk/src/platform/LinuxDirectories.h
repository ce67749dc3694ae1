#pragma once

#include "platform/IDirectories.h"

namespace tunnel::platform {

// The per-user directories of the XDG base directory conventions, read from the environment on every
// call. Any thread.
class LinuxDirectories : public IDirectories {
  public:
    // $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share ($HOME, else the user's entry
    // in the password database).
    jx::core::String documentsDirectory() const override;
    // $TMPDIR, else $XDG_RUNTIME_DIR, else $HOME/.cache/Protect: never the shared /tmp itself, since the
    // debug logs go below it.
    jx::core::String temporaryDirectory() const override;
};

}  // namespace tunnel::platform
