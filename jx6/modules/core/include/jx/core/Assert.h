#pragma once

#include "jx/core/String.h"

namespace jx::core {

// Process-wide handler for broken invariants: (report, file, line).
using AssertHandler = void (*)(const String& report, const String& file, int line);

// Installs a handler; a null handler is refused (false). The old one goes to previous when given.
bool setAssertHandler(AssertHandler handler, AssertHandler* previous = nullptr);

// Calls the handler, then ends the process with status 255 whatever the handler did.
[[noreturn]] void raiseAssert(const char* expression, const char* file, int line);
[[noreturn]] void raiseAssert(const String& report, const String& file, int line);

// The default handler: appends the report to applicationDirectory() + "/assert.log".
void fileAssertHandler(const String& report, const String& file, int line);
// Same report on standard output; not installed by default.
void consoleAssertHandler(const String& report, const String& file, int line);

}  // namespace jx::core

// Checks an invariant; the file is the source's path without extension, as reports name it
// (for example "jx6/modules/core/src/lang/Thread").
#define JX_ASSERT(cond, file)                               \
    do {                                                    \
        if (!(cond))                                        \
            ::jx::core::raiseAssert(#cond, file, __LINE__); \
    } while (0)
