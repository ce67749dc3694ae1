#include "util/SystemRandom.h"

#include "jx/core/RandomSource.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace jx::core {

namespace {

std::atomic<RandomSource> g_source{nullptr};

bool fromGetrandom(uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::getrandom(bytes + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool fromDevice(uint8_t* bytes, size_t count) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == count;
}

uint64_t nanoseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// splitmix64's finaliser: every input bit reaches every output bit.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

void fromClocks(uint8_t* bytes, size_t count) {
    static std::atomic<uint64_t> calls{0};
    uint64_t state = nanoseconds(CLOCK_REALTIME) ^ (nanoseconds(CLOCK_MONOTONIC) << 1) ^
                     (static_cast<uint64_t>(::getpid()) << 40) ^
                     (static_cast<uint64_t>(::syscall(SYS_gettid)) << 20) ^ (++calls << 8);
    for (size_t done = 0; done < count; done += sizeof state) {
        state = mix(state);
        std::memcpy(bytes + done, &state, count - done < sizeof state ? count - done : sizeof state);
    }
}

}  // namespace

void setRandomSource(RandomSource source) {
    g_source.store(source);
}

void fillSystemRandom(void* bytes, size_t count) {
    if (const RandomSource source = g_source.load()) {
        source(bytes, count);
        return;
    }
    auto* out = static_cast<uint8_t*>(bytes);
    if (fromGetrandom(out, count) || fromDevice(out, count))
        return;
    fromClocks(out, count);
}

}  // namespace jx::core
