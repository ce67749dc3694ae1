#pragma once

// How death tests make their child. "threadsafe" re-executes the test program, so the child starts with
// one thread and fresh locks whatever the test runs beside it. A cross build's tests run under a user-mode
// emulator, and a program there cannot execute itself again (the kernel does not know its format): the
// emulated runs set GTEST_DEATH_TEST_STYLE=fast (tests/CMakeLists.txt), a forked child, and that stands.
#include <gtest/gtest.h>

#include <cstdlib>

namespace jx::test {

inline void useThreadsafeDeathTests() {
    if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr)
        GTEST_FLAG_SET(death_test_style, "threadsafe");
}

}  // namespace jx::test
