#pragma once

#include <functional>

#include "jx/core/Queue.h"

namespace jx::async::detail {

class Flight;

// Completions waiting to run on the reactor thread, first in, first out. Each queued task holds one
// count of the flight. Reactor thread only.
class CompletionQueue {
  public:
    // An empty task is ignored. Never runs anything itself.
    void post(std::function<void()> task, Flight& flight);
    // Runs tasks until the queue is empty, including those posted by the tasks it runs.
    void drain(Flight& flight);
    bool isEmpty() const { return m_tasks.isEmpty(); }

  private:
    jx::core::Queue<std::function<void()>> m_tasks;
};

}  // namespace jx::async::detail
