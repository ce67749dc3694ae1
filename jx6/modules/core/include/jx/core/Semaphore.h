#pragma once

#include <condition_variable>
#include <mutex>

namespace jx::core {

// Counting semaphore starting at 0, with millisecond time-outs measured on the monotonic clock.
// Any thread.
class Semaphore {
  public:
    Semaphore() = default;
    virtual ~Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Negative: no limit; 0: poll. True when a unit was taken.
    bool wait(int timeoutMs = -1);
    // Adds n units; false (nothing added) when n <= 0.
    bool signal(int n = 1);
    // Takes every unit left.
    void reset();

  private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    long long m_count = 0;
};

}  // namespace jx::core
