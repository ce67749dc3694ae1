#pragma once

#include <atomic>
#include <thread>

#include "jx/async/Reactor.h"
#include "reactor/internal/CompletionQueue.h"
#include "reactor/internal/DelayTable.h"
#include "reactor/internal/Flight.h"

namespace jx::async {

// A reactor's state; subclasses extend it with their own.
struct Reactor::Impl {
    virtual ~Impl() = default;

    detail::CompletionQueue queue;
    detail::DelayTable delays;
    detail::Flight flight;
    bool running = false;  // inside runOnce()
    // The thread inside runOnce(), none between cycles; read by the debug builds' thread check.
    std::atomic<std::thread::id> runner{};
};

}  // namespace jx::async
