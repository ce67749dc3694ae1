#pragma once

// Helpers shared by the fuzz targets: a check that ends the run with a message, input slicing and a
// private scratch directory.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jx/core/Binary.h"
#include "jx/core/String.h"

// A property of the code under test that the input broke: report it and stop, so libFuzzer keeps the
// input as a crash.
#define FUZZ_CHECK(condition)                                                                         \
    do {                                                                                              \
        if (!(condition)) {                                                                           \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

namespace fuzz {

inline jx::core::Binary takeBinary(FuzzedDataProvider& in, size_t maxLength) {
    const std::string bytes = in.ConsumeRandomLengthString(maxLength);
    return jx::core::Binary(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

inline jx::core::Binary restAsBinary(FuzzedDataProvider& in) {
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    return jx::core::Binary(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

// Text from UTF-8 bytes; malformed bytes give an empty text, as everywhere in the system.
inline jx::core::String takeText(FuzzedDataProvider& in, size_t maxLength) {
    const std::string bytes = in.ConsumeRandomLengthString(maxLength);
    return jx::core::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
}

// A directory of its own below $TMPDIR (or /tmp) for the files a target writes, made once per process
// and removed when it ends.
inline const std::string& scratchDirectory() {
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/protect-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    static const struct Remover {
        ~Remover() { std::system(("rm -rf '" + path + "'").c_str()); }
    } remover;
    return path;
}

}  // namespace fuzz
