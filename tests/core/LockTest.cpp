/*
 * Checks the thread primitives: a recursive CriticalSection, the LockGuard that holds one for a
 * scope, and a counting Semaphore. Ownership is tested from a second thread, because the owning
 * thread could simply enter again. Tests with helper threads join them before reading plain
 * results, so those reads do not race.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "jx/core/CriticalSection.h"
#include "jx/core/LockGuard.h"
#include "jx/core/Semaphore.h"
#include "jx/core/Thread.h"

using jx::core::CriticalSection;
using jx::core::LockGuard;
using jx::core::Semaphore;

namespace {

// Reports whether a thread that owns nothing can enter. If it does, it leaves again on that same
// thread, so the section is unchanged for the caller.
bool tryLockFromOtherThread(CriticalSection& cs) {
    bool taken = false;
    std::thread other([&] {
        taken = cs.tryLock();
        if (taken)
            cs.unlock();
    });
    other.join();
    return taken;
}

TEST(CriticalSectionTest, IsRecursiveAndExcludesOtherThreads) {
    CriticalSection cs;
    EXPECT_FALSE(cs.isLocked());
    cs.lock();
    // The section is now held twice, so two unlocks are needed before another thread can enter.
    EXPECT_TRUE(cs.tryLock());  // same thread again
    EXPECT_TRUE(cs.isLocked());
    EXPECT_FALSE(tryLockFromOtherThread(cs));
    cs.unlock();
    EXPECT_TRUE(cs.isLocked());  // still held once
    EXPECT_FALSE(tryLockFromOtherThread(cs));
    cs.unlock();
    EXPECT_FALSE(cs.isLocked());
    EXPECT_TRUE(tryLockFromOtherThread(cs));
}

TEST(CriticalSectionTest, UnlockWhenFreeDoesNothing) {
    CriticalSection cs;
    cs.unlock();
    EXPECT_FALSE(cs.isLocked());
    // If the stray unlock had pushed the hold count below zero, this single lock would not show as
    // held.
    cs.lock();
    EXPECT_TRUE(cs.isLocked());
    cs.unlock();
    EXPECT_TRUE(tryLockFromOtherThread(cs));
}

TEST(CriticalSectionTest, SerialisesCounting) {
    CriticalSection cs;
    // A plain int on purpose: without the guard, increments of the two threads could overlap and
    // the total fall short of 20000.
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            LockGuard guard(cs);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);
}

TEST(LockGuardTest, HoldsForTheScopeAndIgnoresNull) {
    CriticalSection cs;
    {
        LockGuard guard(&cs);
        EXPECT_TRUE(cs.isLocked());
    }
    EXPECT_FALSE(cs.isLocked());
    LockGuard none(nullptr);  // no crash, nothing to release
}

TEST(SemaphoreTest, CountsUnitsAndPollsWithZero) {
    Semaphore sem;
    EXPECT_FALSE(sem.wait(0));
    // Counts below one are refused and add nothing, which the following poll confirms.
    EXPECT_FALSE(sem.signal(0));
    EXPECT_FALSE(sem.signal(-2));
    EXPECT_FALSE(sem.wait(0));
    EXPECT_TRUE(sem.signal(3));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sem.wait(0)) << i;
    EXPECT_FALSE(sem.wait(0));
}

TEST(SemaphoreTest, ResetTakesEveryUnit) {
    Semaphore sem;
    sem.signal(5);
    sem.reset();
    EXPECT_FALSE(sem.wait(0));
}

TEST(SemaphoreTest, TimedWaitGivesUpAndUnlimitedWaitIsWoken) {
    Semaphore sem;
    EXPECT_FALSE(sem.wait(20));

    std::thread signaller([&] {
        // The delay lets the main thread start waiting first in the usual case. The result does
        // not depend on it, since an early unit stays counted.
        jx::core::Thread::sleep(20);
        sem.signal(1);
    });
    EXPECT_TRUE(sem.wait(-1));
    signaller.join();
}

TEST(SemaphoreTest, OneSignalOfManyWakesManyWaiters) {
    Semaphore sem;
    std::atomic<int> woken{0};
    // A successful wait adds 1. The time limit turns a lost wake-up into a total below 2 instead
    // of a test that hangs.
    std::thread a([&] { woken += sem.wait(5000); });
    std::thread b([&] { woken += sem.wait(5000); });
    sem.signal(2);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
}

}  // namespace
