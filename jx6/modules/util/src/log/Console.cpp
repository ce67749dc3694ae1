#include "jx/util/Console.h"

#include <cstdio>

#include "jx/core/CriticalSection.h"
#include "jx/core/LockGuard.h"
#include "jx/core/SigPipeGuard.h"

namespace jx::util {

namespace {

// Created at program start and never destroyed: detached threads may still print while the process
// exits.
jx::core::CriticalSection* const g_consoleLock = new jx::core::CriticalSection;

}  // namespace

void writeConsole(const jx::core::String& line) {
    const std::string text = line.utf8() + "\n";
    jx::core::LockGuard guard(g_consoleLock);
    jx::core::SigPipeGuard noSigPipe;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace jx::util
