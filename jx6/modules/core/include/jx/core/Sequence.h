#pragma once

#include <cstdint>

namespace jx::core {

// Process-wide request number: 1, 2, ... 2147483647, then 1 again. Any thread.
int32_t nextSequence();
// Tests only: the value the next call returns (1 to 2147483647), so the wrap is reachable.
void setNextSequenceForTest(int32_t value);

}  // namespace jx::core
