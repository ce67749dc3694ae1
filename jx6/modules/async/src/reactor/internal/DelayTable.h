#pragma once

#include <functional>

#include "jx/core/Array.h"
#include "jx/core/Timer.h"

namespace jx::async::detail {

class CompletionQueue;
class Flight;

// The reactor's timed callbacks, kept in the order they were armed. Each armed item holds one count
// of the flight. Reactor thread only.
class DelayTable {
  public:
    struct TimeoutItem {
        int id = 0;  // never 0 for an armed item
        std::function<void(bool)> callback;
        jx::core::Timer deadline;
    };

    // Arms callback to fire ms milliseconds from now; returns its id, or 0 (nothing armed) for an
    // empty callback, a negative ms or when no id is free.
    int add(std::function<void(bool)> callback, int ms, Flight& flight);
    // Disarms the item and posts its callback with false. Id 0 and unknown ids are ignored.
    void cancel(int id, CompletionQueue& queue, Flight& flight);
    // Milliseconds until the earliest deadline, 0 when one is due, -1 when nothing is armed.
    int nextTimeout() const;
    // Moves the callbacks of every due item, in arming order, into due and disarms those items. Their
    // counts stay with the caller, which ends each after the call.
    void takeDue(jx::core::Array<std::function<void(bool)>>& due);
    int count() const { return m_items.count(); }

  private:
    bool _isLive(int id) const;

    jx::core::Array<TimeoutItem> m_items;
    int m_nextId = 1;
};

}  // namespace jx::async::detail
