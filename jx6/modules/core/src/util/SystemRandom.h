#pragma once

#include <cstddef>

namespace jx::core {

// Fills bytes from the source set with setRandomSource (jx/core/RandomSource.h), else from the kernel's
// generator (getrandom, then /dev/urandom where that call is missing or refused, as in an old kernel or
// a seccomp sandbox). Only when both fail does it fall back to a mix of the clocks, the process and
// thread ids and a counter: weak, but still different between processes and calls, never a failure.
// Any thread.
void fillSystemRandom(void* bytes, size_t count);

}  // namespace jx::core
