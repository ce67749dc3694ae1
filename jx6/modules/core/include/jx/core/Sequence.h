#pragma once

#include <cstdint>

namespace jx::core {

// Process-wide request number: 1, 2, ... 2147483647, then 1 again. Any thread.
int32_t nextSequence();

}  // namespace jx::core
