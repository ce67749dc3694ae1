#pragma once

#include <cstddef>

namespace jx::core {

// Fills count bytes no one can predict; any thread, never fails.
using RandomSource = void (*)(void* bytes, size_t count);

// Where Random() takes its seed and GUID() its bytes: the source set here, or, while none is (null), the
// kernel's generator. The host platform's layer sets it once, before a session starts; it is read
// atomically on every draw. An explicit seed (Random(seed)) draws nothing.
void setRandomSource(RandomSource source);

}  // namespace jx::core
