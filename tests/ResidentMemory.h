#pragma once

// The process's resident memory, for the record: allocator and sanitizer caches keep freed memory, so it
// is a loose figure that tests print, never one they assert on.
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace jx::test {

inline int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    int64_t resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace jx::test
