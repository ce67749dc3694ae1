/*
 * Holds up to three waiters per descriptor, one per slot, and a list of slots marked ready. A slot
 * is occupied exactly while its callback is set, and it then holds one flight count. Occupying
 * fills it; cancelling, forgetting or dispatching empties it and ends the count. Readiness and
 * time-outs are first only marked, then dispatch calls the waiters with the given value, so the
 * groups are not being iterated while callbacks change them.
 */
#include "reactor/internal/WaitTable.h"

#include <utility>

#include "jx/core/Assert.h"
#include "reactor/internal/CompletionQueue.h"
#include "reactor/internal/Flight.h"

namespace jx::async::detail {

namespace {

constexpr const char* kSource = "jx6/modules/async/src/reactor/internal/WaitTable";
constexpr WaitTable::Slot kSlots[] = {WaitTable::Slot::Read, WaitTable::Slot::Write, WaitTable::Slot::Except};

void postFalse(std::function<void(bool)> callback, CompletionQueue& queue, Flight& flight) {
    queue.post([callback = std::move(callback)] { callback(false); }, flight);
}

}  // namespace

bool WaitTable::WaitGroup::isEmpty() const {
    for (const WaitSlot& slot : slots) {
        if (slot.callback)
            return false;
    }
    return true;
}

// Refusals are posted rather than called, so the callback never runs inside this call. A time-out
// of 0 has already expired here and is refused before the descriptor is looked at.
void WaitTable::occupy(int fd, Slot slot, std::function<void(bool)> callback, int timeoutMs,
                       CompletionQueue& queue, Flight& flight) {
    if (!callback)
        return;
    jx::core::Timer deadline;
    const bool noDeadline = timeoutMs < 0;
    if (!noDeadline) {
        deadline.setInterval(timeoutMs);
        if (deadline.expired()) {
            postFalse(std::move(callback), queue, flight);
            return;
        }
    }
    if (fd == -1) {
        postFalse(std::move(callback), queue, flight);
        return;
    }
    WaitGroup* group = m_groups.find(fd);
    if (group == nullptr) {
        // The limit counts descriptors, not waits: with a full table, a descriptor that already
        // has a group can still fill another slot. Groups emptied by dispatch count too until the
        // purge.
        if (m_groups.count() >= kMaxGroups) {
            postFalse(std::move(callback), queue, flight);
            return;
        }
        group = &m_groups[fd];
    }
    WaitSlot& held = group->slots[static_cast<int>(slot)];
    if (held.callback) {
        postFalse(std::move(callback), queue, flight);
        return;
    }
    held.callback = std::move(callback);
    held.deadline = deadline;
    held.noDeadline = noDeadline;
    flight.add();
}

void WaitTable::cancel(int fd, Slot slot, CompletionQueue& queue, Flight& flight) {
    WaitGroup* group = m_groups.find(fd);
    if (group == nullptr)
        return;
    WaitSlot& held = group->slots[static_cast<int>(slot)];
    if (!held.callback)
        return;
    std::function<void(bool)> callback = std::move(held.callback);
    // A moved-from std::function has an unspecified value, so the slot is cleared explicitly;
    // otherwise it might still look occupied.
    held.callback = nullptr;
    held.noDeadline = true;
    // Readiness found earlier in this iteration must not complete the slot a second time.
    _dropReady(fd, &slot);
    if (group->isEmpty())
        m_groups.remove(fd);
    flight.done();
    postFalse(std::move(callback), queue, flight);
}

bool WaitTable::canWait(int fd, Slot slot) const {
    const WaitGroup* group = m_groups.find(fd);
    return group == nullptr || !group->slots[static_cast<int>(slot)].callback;
}

void WaitTable::forget(int fd, Flight& flight) {
    WaitGroup* group = m_groups.find(fd);
    if (group == nullptr)
        return;
    // The counts end here because these callbacks will never run; without this the reactor would
    // never be idle again.
    for (const WaitSlot& held : group->slots) {
        if (held.callback)
            flight.done();
    }
    m_groups.remove(fd);
    _dropReady(fd, nullptr);
}

void WaitTable::interests(jx::core::Array<FdInterest>& out) const {
    out.clear();
    for (const auto& entry : m_groups) {
        const WaitGroup& group = entry.second;
        FdInterest row;
        row.fd = entry.first;
        row.read = static_cast<bool>(group.slots[static_cast<int>(Slot::Read)].callback);
        row.write = static_cast<bool>(group.slots[static_cast<int>(Slot::Write)].callback);
        row.except = static_cast<bool>(group.slots[static_cast<int>(Slot::Except)].callback);
        if (row.read || row.write || row.except)
            out.append(row);
    }
}

void WaitTable::markTimedOut() {
    for (const auto& entry : m_groups) {
        for (Slot slot : kSlots) {
            const WaitSlot& held = entry.second.slots[static_cast<int>(slot)];
            if (held.callback && !held.noDeadline && held.deadline.expired())
                markReady(entry.first, slot);
        }
    }
}

void WaitTable::dispatch(bool value, Flight& flight) {
    while (!m_ready.isEmpty()) {
        const ReadyItem item = m_ready.last();
        m_ready.removeAt(m_ready.count() - 1);
        // The group is looked up afresh for each item, since an earlier callback may have
        // forgotten or cancelled this wait; such items are skipped.
        WaitGroup* group = m_groups.find(item.fd());
        if (group == nullptr)
            continue;
        WaitSlot& held = group->slots[static_cast<int>(item.slot())];
        if (!held.callback)
            continue;
        std::function<void(bool)> callback = std::move(held.callback);
        // The slot is free and its count ended before the call, so the callback can wait on the
        // same slot again.
        held.callback = nullptr;
        held.noDeadline = true;
        flight.done();
        JX_ASSERT(callback, kSource);
        // The group stays (purged on the check); the callback may register on this descriptor again.
        callback(value);
    }
}

void WaitTable::purge() {
    // Empty descriptors are collected first, so that the map is not changed while it is being
    // iterated.
    m_emptyScratch.clear();
    for (const auto& entry : m_groups) {
        if (entry.second.isEmpty())
            m_emptyScratch.append(entry.first);
    }
    for (int fd : m_emptyScratch)
        m_groups.remove(fd);
}

int WaitTable::nextDeadline() const {
    int next = -1;
    for (const auto& entry : m_groups) {
        for (const WaitSlot& held : entry.second.slots) {
            if (!held.callback || held.noDeadline)
                continue;
            const int left = held.deadline.remaining();
            // Waits with 40 and 15 ms left and one without deadline give 15.
            if (next < 0 || left < next)
                next = left;
        }
    }
    return next;
}

void WaitTable::_dropReady(int fd, const Slot* slot) {
    auto& items = m_ready.items();
    // Going backwards keeps the indices still to be visited valid after an erase.
    for (size_t i = items.size(); i-- > 0;) {
        if (items[i].fd() == fd && (slot == nullptr || items[i].slot() == *slot))
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace jx::async::detail
