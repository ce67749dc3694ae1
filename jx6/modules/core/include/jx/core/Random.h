#pragma once

#include <cstdint>

namespace jx::core {

// Linear congruential generator, state' = (48271 * state + 17517) mod 2147483647. Not for secrets:
// it only spreads choices and identifiers. A value is used by one thread.
class Random {
  public:
    // Seeded from the system's random source, so no two generators start alike.
    Random();
    // A negative seed has 2147483647 added.
    explicit Random(int32_t seed);
    virtual ~Random() = default;

    // Advances and returns the new state, in [0, 2147483646].
    int32_t next();
    // 0 when n < 1 (without advancing); otherwise state mod n.
    int32_t next(int32_t n);
    // low when low >= high (without advancing); otherwise in [low, high).
    int32_t range(int32_t low, int32_t high);
    // Two steps s1, s2 give s1 * 2^32 + s2.
    int64_t next64();
    int64_t next64(int64_t n);
    int64_t range64(int64_t low, int64_t high);
    // state / 2147483647.0
    double nextDouble();

    int32_t state() const { return m_state; }

  private:
    int32_t m_state;
};

}  // namespace jx::core
