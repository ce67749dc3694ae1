#include "jx/async/Reactor.h"

#include <thread>
#include <utility>

#include "jx/core/Array.h"
#include "jx/core/Assert.h"
#include "jx/core/Thread.h"
#include "reactor/internal/ReactorImpl.h"

namespace jx::async {

namespace {

constexpr const char* kSource = "jx6/modules/async/src/reactor/Reactor";

// The smallest of the bounds that are not negative; -1 when all are.
int smallestBound(int a, int b, int c) {
    // For example 500, -1 and 20 give 20; 0 counts as a bound and means no waiting.
    int bound = -1;
    for (int value : {a, b, c}) {
        if (value >= 0 && (bound < 0 || value < bound))
            bound = value;
    }
    return bound;
}

}  // namespace

Reactor::Reactor() : m_impl(std::make_unique<Impl>()) {}

Reactor::Reactor(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Reactor::~Reactor() {
    JX_ASSERT(this->idle(), kSource);
}

// A reactor may be driven by one thread after another (the shared API client serialises its callers),
// but is never changed from another thread while one is inside runOnce().
void Reactor::_checkThread() const {
#ifndef NDEBUG
    const std::thread::id runner = m_impl->runner.load(std::memory_order_relaxed);
    const bool sameThread = runner == std::thread::id() || runner == std::this_thread::get_id();
    JX_ASSERT(sameThread, kSource);
#endif
}

void Reactor::post(std::function<void()> task) {
    _checkThread();
    m_impl->queue.post(std::move(task), m_impl->flight);
}

int Reactor::delay(std::function<void(bool)> callback, int ms) {
    _checkThread();
    return m_impl->delays.add(std::move(callback), ms, m_impl->flight);
}

void Reactor::cancelDelay(int id) {
    _checkThread();
    m_impl->delays.cancel(id, m_impl->queue, m_impl->flight);
}

void Reactor::runOnce(int timeoutMs) {
    _checkThread();
    Impl& s = *m_impl;
    if (s.running)
        return;
    s.running = true;
    s.runner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    s.queue.drain(s.flight);
    _wait(smallestBound(timeoutMs, s.delays.nextTimeout(), _nextTick()));
    s.queue.drain(s.flight);
    _fireDueDelays();
    s.queue.drain(s.flight);
    _tick();
    s.queue.drain(s.flight);
    s.runner.store(std::thread::id(), std::memory_order_relaxed);
    s.running = false;
}

bool Reactor::idle() const {
    return !m_impl->running && m_impl->flight.count() == 0;
}

void Reactor::_wait(int ms) {
    jx::core::Thread::sleep(ms);
}

int Reactor::_nextTick() {
    return -1;
}

void Reactor::_tick() {}

// Due callbacks are called directly, in arming order; each keeps its count until it has returned.
void Reactor::_fireDueDelays() {
    jx::core::Array<std::function<void(bool)>> due;
    m_impl->delays.takeDue(due);
    for (std::function<void(bool)>& callback : due) {
        callback(true);
        m_impl->flight.done();
    }
}

}  // namespace jx::async
