#pragma once

// Death tests of broken invariants: the assertion handler's report goes to standard error as
// "[expression|source|line]", where EXPECT_EXIT can match it, and the process ends with status 255.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "DeathTestSupport.h"
#include "jx/core/Assert.h"
#include "jx/core/String.h"

namespace jx::test {

inline void reportToStderr(const jx::core::String& report, const jx::core::String& file, int line) {
    std::fprintf(stderr, "[%s|%s|%d]\n", report.utf8().c_str(), file.utf8().c_str(), line);
}

// One way of breaking an invariant, with the report it must produce.
struct InvariantRow {
    const char* name;
    void (*breakIt)();
    const char* report;  // regular expression for "[expression|source|line]"
};

inline void PrintTo(const InvariantRow& row, std::ostream* os) {
    *os << row.name;
}

// Runs row.breakIt() in a child process, which must end through the assertion handler with the report.
inline void expectBrokenInvariant(const InvariantRow& row) {
    jx::test::useThreadsafeDeathTests();
    EXPECT_EXIT(
        {
            jx::core::setAssertHandler(&reportToStderr);
            row.breakIt();
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), row.report);
}

}  // namespace jx::test
