#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "jx/core/Timer.h"
#include "jx/net/Socket.h"
#include "jx/net/SocketEventSelector.h"

namespace {

using jx::core::Timer;
using jx::net::ISocketEventHandler;
using jx::net::Socket;
using jx::net::SocketEventSelector;

// A descriptor that never becomes ready, with one timer of its own that a tick restarts.
struct TimedHandler : ISocketEventHandler {
    explicit TimedHandler(int intervalMs) : timer(intervalMs), running(intervalMs > 0) {}
    int getEvents() override { return 0; }
    int nextDeadline() override { return running ? timer.remaining() : Timer::NO_DEADLINE; }
    void onEvents(int events) override {
        if (events == 0 && running && timer.expired()) {
            ++fired;
            timer.reset();
        }
        ticks += events == 0;
    }
    Timer timer;
    bool running;
    int fired = 0;
    int ticks = 0;
};

// Ends a wait the test expected to end by itself, so that a fault fails the test instead of hanging it.
class Watchdog {
  public:
    explicit Watchdog(SocketEventSelector& selector)
        : m_thread([this, &selector] {
              for (int i = 0; i < 1000 && !m_done; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (!m_done) {
                  m_fired = true;
                  selector.wake();
              }
          }) {}
    ~Watchdog() {
        m_done = true;
        m_thread.join();
    }
    bool fired() const { return m_fired; }

  private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

class SelectorDeadlineTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (size_t i = 0; i < handlers.size(); ++i)
            selector.removeEventHandler(sockets[i]->handle());
        Timer::resetTestClock();
    }
    TimedHandler& add(int intervalMs) {
        sockets.push_back(std::make_unique<Socket>(Socket::TYPE_UDP));
        handlers.push_back(std::make_unique<TimedHandler>(intervalMs));
        EXPECT_TRUE(selector.addEventHandler(sockets.back()->handle(), handlers.back().get()));
        return *handlers.back();
    }

    SocketEventSelector selector{SocketEventSelector::NO_TICK_GRID};
    std::vector<std::unique_ptr<Socket>> sockets;
    std::vector<std::unique_ptr<TimedHandler>> handlers;
};

TEST_F(SelectorDeadlineTest, OnlyTheHandlersThatAreDueAreTicked) {
    Timer::holdTestClock();
    TimedHandler& soon = add(500);
    TimedHandler& later = add(120000);
    TimedHandler& none = add(0);
    selector.runOnce(0);
    EXPECT_EQ(soon.ticks + later.ticks + none.ticks, 0) << "nothing is due, and there is no grid";

    Timer::advanceTestClock(500);
    selector.runOnce(1000);  // the due timer makes the cycle wait no longer
    EXPECT_EQ(soon.fired, 1);
    EXPECT_EQ(later.ticks, 0);
    EXPECT_EQ(none.ticks, 0);

    Timer::advanceTestClock(120000);
    selector.runOnce(0);
    EXPECT_EQ(later.fired, 1);
    EXPECT_EQ(none.ticks, 0) << "a handler without a timer is never woken";
}

TEST_F(SelectorDeadlineTest, AnUnboundedWaitEndsAtTheEarliestDeadline) {
    TimedHandler& soon = add(30);
    add(3600000);
    Watchdog watchdog(selector);
    while (soon.fired == 0 && !watchdog.fired())
        selector.runOnce(-1);
    EXPECT_FALSE(watchdog.fired()) << "the wait went past the handler's deadline";
    EXPECT_EQ(soon.fired, 1);
}

TEST_F(SelectorDeadlineTest, WakeEndsAWaitFromAnotherThreadAndIsNotLostBeforeIt) {
    add(0);
    selector.wake();  // before the wait: the next one ends at once
    {
        Watchdog watchdog(selector);
        selector.runOnce(-1);
        EXPECT_FALSE(watchdog.fired());
    }
    std::atomic<bool> woken{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        woken = true;
        selector.wake();
    });
    {
        Watchdog watchdog(selector);
        while (!woken && !watchdog.fired())
            selector.runOnce(-1);
        EXPECT_FALSE(watchdog.fired());
    }
    waker.join();
}

}  // namespace
