#pragma once

#include "jx/core/String.h"

namespace jx::util {

// Writes line + "\n" to standard output as UTF-8 under the process-wide console lock. A closed
// standard output never ends the process (SIGPIPE is blocked and discarded around the write).
// Any thread.
void writeConsole(const jx::core::String& line);

}  // namespace jx::util
