#include "jx/core/Random.h"

#include "util/SystemRandom.h"

namespace jx::core {

namespace {

constexpr int32_t kModulus = 2147483647;

// Schrage's decomposition keeps 48271 * state in signed 32 bits: 2147483647 = 48271 * 44488 + 3399.
int32_t step(int32_t state) {
    const int32_t q = state / 44488;
    const int32_t r = state % 44488;
    const int32_t t = 48271 * r - 3399 * q;
    // Adding 17517 keeps state 0 from repeating itself. State 1 gives 48271 + 17517 = 65788; a
    // negative sum gets the modulus added.
    return t < -17517 ? t + 17517 + kModulus : t + 17517;
}

}  // namespace

// Every generator its own seed from the kernel: channel ids and the back-off's jitter must differ between
// devices, processes and threads that start alike, which a seed taken from the time or the C library's
// generator does not give.
Random::Random() {
    uint32_t seed = 0;
    fillSystemRandom(&seed, sizeof seed);
    m_state = static_cast<int32_t>(seed % static_cast<uint32_t>(kModulus));
}

Random::Random(int32_t seed) : m_state(seed < 0 ? seed + kModulus : seed) {}

int32_t Random::next() {
    m_state = step(m_state);
    return m_state;
}

int32_t Random::next(int32_t n) {
    // Returns without drawing, so the sequence does not advance.
    if (n < 1)
        return 0;
    return next() % n;
}

int32_t Random::range(int32_t low, int32_t high) {
    if (low >= high)
        return low;
    // high is excluded. Unsigned arithmetic avoids signed overflow: range(-3, 4) has span 7, and a
    // draw of 65788 leaves 2, giving -1.
    const uint32_t span = static_cast<uint32_t>(high) - static_cast<uint32_t>(low);
    return static_cast<int32_t>(static_cast<uint32_t>(low) + static_cast<uint32_t>(next()) % span);
}

int64_t Random::next64() {
    // Separate statements fix which draw becomes the high half.
    const int64_t s1 = next();
    const int64_t s2 = next();
    return s1 * (int64_t{1} << 32) + s2;
}

int64_t Random::next64(int64_t n) {
    if (n <= 0)
        return 0;
    return next64() % n;
}

int64_t Random::range64(int64_t low, int64_t high) {
    if (low >= high)
        return low;
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    return static_cast<int64_t>(static_cast<uint64_t>(low) + static_cast<uint64_t>(next64()) % span);
}

double Random::nextDouble() {
    // next() stays below the divisor, so the result is below 1.0.
    return next() / 2147483647.0;
}

}  // namespace jx::core
