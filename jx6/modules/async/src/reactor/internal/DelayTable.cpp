/*
 * Keeps timed callbacks in a flat list that is scanned for the earliest deadline and for due
 * items. An item leaves the list either through cancel, which queues its callback with false, or
 * through takeDue, which hands it to the reactor to call with true. Once takeDue has moved it out,
 * cancel no longer finds its id, so the callback still gets true.
 */
#include "reactor/internal/DelayTable.h"

#include <climits>
#include <utility>

#include "reactor/internal/CompletionQueue.h"
#include "reactor/internal/Flight.h"

namespace jx::async::detail {

int DelayTable::add(std::function<void(bool)> callback, int ms, Flight& flight) {
    if (!callback || ms < 0)
        return 0;
    int id = 0;
    // Ids still armed after the counter has wrapped are passed over: with 1 and 2 live, the first
    // id taken after INT_MAX is 3.
    for (long long tries = 0; tries < INT_MAX && id == 0; ++tries) {
        const int candidate = m_nextId;
        // The counter wraps to 1 rather than into negative ids.
        m_nextId = m_nextId == INT_MAX ? 1 : m_nextId + 1;
        if (candidate > 0 && !_isLive(candidate))
            id = candidate;
    }
    if (id == 0)
        return 0;
    TimeoutItem& item = m_items.emplace();
    item.id = id;
    item.callback = std::move(callback);
    item.deadline.setInterval(ms);
    flight.add();
    return id;
}

void DelayTable::cancel(int id, CompletionQueue& queue, Flight& flight) {
    if (id == 0)
        return;
    for (int i = 0; i < m_items.count(); ++i) {
        if (m_items[i].id != id)
            continue;
        std::function<void(bool)> callback = std::move(m_items[i].callback);
        m_items.removeAt(i);
        // The item's count passes to the queued completion.
        flight.done();
        queue.post([callback = std::move(callback)] { callback(false); }, flight);
        return;
    }
}

int DelayTable::nextTimeout() const {
    int next = -1;
    for (const TimeoutItem& item : m_items) {
        const int left = item.deadline.remaining();
        if (next < 0 || left < next)
            next = left;
    }
    return next;
}

void DelayTable::takeDue(jx::core::Array<std::function<void(bool)>>& due) {
    auto& items = m_items.items();
    size_t kept = 0;
    // Compacts in place, keeping arming order: of A, B, C with B due, C moves to index 1 and the
    // list shrinks to 2.
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].deadline.expired()) {
            due.append(std::move(items[i].callback));
        } else {
            if (kept != i)
                items[kept] = std::move(items[i]);
            ++kept;
        }
    }
    items.resize(kept);
}

bool DelayTable::_isLive(int id) const {
    for (const TimeoutItem& item : m_items) {
        if (item.id == id)
            return true;
    }
    return false;
}

}  // namespace jx::async::detail
