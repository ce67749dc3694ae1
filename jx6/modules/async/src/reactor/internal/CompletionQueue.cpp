/*
 * Runs completions in posting order; each is popped and its count ended before the call, so a task
 * may post again, and drain then reaches that too.
 */
#include "reactor/internal/CompletionQueue.h"

#include <utility>

#include "reactor/internal/Flight.h"

namespace jx::async::detail {

void CompletionQueue::post(std::function<void()> task, Flight& flight) {
    if (!task)
        return;
    m_tasks.push(std::move(task));
    flight.add();
}

void CompletionQueue::drain(Flight& flight) {
    while (!m_tasks.isEmpty()) {
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop();
        flight.done();
        task();
    }
}

}  // namespace jx::async::detail
