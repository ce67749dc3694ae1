#include "jx/core/Thread.h"

#include <pthread.h>
#include <chrono>
#include <functional>
#include <thread>

#include "jx/core/Assert.h"
#include "jx/core/Exception.h"
#include "jx/core/File.h"

namespace jx::core {

namespace {

const char* const kSource = "jx6/modules/core/src/lang/Thread";

[[noreturn]] void reportUnhandled(const String& what) {
    raiseAssert("Unhandled thread exception: " + what, File::executablePath(), -1);
}

void runReporting(std::function<void()>& callable) {
    try {
        callable();
    } catch (const Exception& e) {
        reportUnhandled(e.fullText());
    } catch (int n) {
        reportUnhandled("int(" + String(std::to_string(n).c_str()) + ")");
    } catch (const char* s) {
        reportUnhandled(String(s ? s : ""));
    } catch (...) {
        reportUnhandled("unknown");
    }
}

}  // namespace

// Handed to the new thread, which owns it from then on.
struct Thread::Start {
    Thread* thread;
    std::function<void()> callable;
};

Thread::~Thread() {
    join(-1);
    if (!(m_state.load() == State::STOPPED))
        raiseAssert("m_state == State::STOPPED", kSource, 35);
}

bool Thread::run(std::function<void()> callable) {
    if (m_state.load() != State::STOPPED)
        return false;
    m_sem.reset();

    auto start = std::make_unique<Start>(Start{this, std::move(callable)});
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    const int created = pthread_create(&id, &attr, &Thread::routine, start.get());
    pthread_attr_destroy(&attr);
    if (created != 0)
        return false;
    start.release();  // the worker deletes it

    if (!m_sem.wait(-1))
        raiseAssert("m_sem.wait()", kSource, 57);
    return true;
}

void Thread::join(int timeoutMs) {
    State expected = State::RUNNING;
    // Only a running thread gets the request: a worker that has just finished must not be turned
    // back to STOPPING, or the spin below would never end.
    if (!m_state.compare_exchange_strong(expected, State::STOPPING) && expected == State::STOPPED)
        return;
    if (!m_sem.wait(timeoutMs))
        return;
    // The final signal comes just before the state turns STOPPED.
    while (m_state.load() != State::STOPPED)
        std::this_thread::yield();
}

void Thread::sleep(int ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void* Thread::routine(void* start) {
    std::unique_ptr<Start> owned(static_cast<Start*>(start));
    owned->thread->work(owned->callable);
    return nullptr;
}

void Thread::work(std::function<void()>& callable) {
    m_state.store(State::RUNNING);
    if (!m_sem.signal(1))
        raiseAssert("m_sem.signal()", kSource, 91);

    runReporting(callable);
    // The callable's captures go before the owner learns it has stopped; the owner may free what
    // they refer to right after.
    callable = nullptr;

    if (!m_sem.signal(1))
        raiseAssert("m_sem.signal()", kSource, 114);
    // Last touch of this object: the owner may destroy it as soon as it reads STOPPED.
    m_state.store(State::STOPPED);
}

}  // namespace jx::core
