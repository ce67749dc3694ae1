#pragma once

#include <cstdint>
#include <random>

namespace tunnel::sim {

// The one source of every choice a simulated run makes. The ranges are drawn by our own arithmetic, not
// by the standard distributions, whose algorithms differ between standard libraries: a seed replays the
// same run with libstdc++ and libc++, on every target.
class SimRandom {
  public:
    explicit SimRandom(uint64_t seed) : m_engine(seed) {}

    uint64_t next() { return m_engine(); }
    // Uniform in [lo, hi] (lo <= hi).
    int64_t range(int64_t lo, int64_t hi) {
        const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
        if (span == 0)
            return static_cast<int64_t>(next());
        // Rejection keeps it uniform; the loop runs more than once rarely.
        const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
        uint64_t v = next();
        while (v >= limit)
            v = next();
        return lo + static_cast<int64_t>(v % span);
    }
    // True with probability perMille / 1000.
    bool chance(int perMille) { return range(0, 999) < perMille; }

  private:
    std::mt19937_64 m_engine;
};

// The bytes of one direction of one simulated channel, a function of where they lie, so that both
// ends check every byte without keeping the stream: a byte lost, repeated or moved changes what is found
// at an offset. Periods of 2^8, 2^16 and 2^24 bytes make any shift by a piece's length show.
inline uint8_t streamByte(uint64_t key, int64_t offset) {
    const uint64_t i = static_cast<uint64_t>(offset);
    return static_cast<uint8_t>(key * 0x9E3779B97F4A7C15ull >> 56) ^
           static_cast<uint8_t>(i * 7 + (i >> 8) * 13 + (i >> 16) * 29 + (i >> 24) * 31);
}

}  // namespace tunnel::sim
