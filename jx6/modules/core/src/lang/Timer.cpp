#include "jx/core/Timer.h"

#include <atomic>
#include <ctime>

namespace jx::core {

namespace {

std::atomic<uint32_t> g_testOffset{0};
// While a test holds the clock, the monotonic part is this tick.
std::atomic<bool> g_held{false};
std::atomic<uint32_t> g_heldTick{0};

uint32_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace

uint32_t Timer::now() {
    const uint32_t base =
        g_held.load(std::memory_order_acquire) ? g_heldTick.load(std::memory_order_relaxed) : monotonicMs();
    return base + g_testOffset.load(std::memory_order_relaxed);
}

void Timer::advanceTestClock(uint32_t ms) {
    g_testOffset.fetch_add(ms, std::memory_order_relaxed);
}

void Timer::holdTestClock() {
    g_heldTick.store(monotonicMs(), std::memory_order_relaxed);
    g_held.store(true, std::memory_order_release);
}

void Timer::resetTestClock() {
    g_held.store(false, std::memory_order_release);
    g_testOffset.store(0, std::memory_order_relaxed);
}

void Timer::setInterval(int ms) {
    m_interval = ms < 0 ? 0 : ms;
    m_start = now();
}

bool Timer::expired() const {
    if (m_interval == 0)
        return true;
    const int32_t e = elapsed();
    // A negative elapsed time also counts as expired, and remaining() gives 0 for it.
    return e >= m_interval || e < 0;
}

int Timer::remaining() const {
    if (m_interval == 0)
        return 0;
    const int32_t e = elapsed();
    return (e >= 0 && e < m_interval) ? m_interval - e : 0;
}

void Timer::reset() {
    if (m_interval > 0)
        m_start = now();
}

// Moves the start by whole intervals to keep the rhythm: with start 1000, interval 100 and now
// 1250, the new start is 1200, not 1250.
void Timer::advance() {
    if (m_interval <= 0)
        return;
    const uint32_t e = now() - m_start;
    m_start = m_start + e - (e % static_cast<uint32_t>(m_interval));
}

void Timer::shorten(int ms) {
    if (m_interval > 0 && ms > 0)
        m_start -= static_cast<uint32_t>(ms);
}

}  // namespace jx::core
