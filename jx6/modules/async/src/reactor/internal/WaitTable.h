#pragma once

#include <cstdint>
#include <functional>

#include "jx/core/Array.h"
#include "jx/core/HashMap.h"
#include "jx/core/Timer.h"

namespace jx::async::detail {

class CompletionQueue;
class Flight;

// One row of the poll step's interest list: a descriptor with at least one occupied slot.
struct FdInterest {
    int fd = -1;
    bool read = false;
    bool write = false;
    bool except = false;
};

// The socket reactor's descriptor waits: per descriptor one slot each for read, write and except
// readiness, each holding at most one callback with an optional deadline, plus the list of slots found
// ready and not yet completed. Every occupied slot holds one count of the flight. Every refusal is
// posted through the completion queue; nothing here calls back from inside a registration.
// Reactor thread only.
class WaitTable {
  public:
    enum class Slot : uint32_t { Read = 0, Write = 1, Except = 2 };

    // Bounds the table like the descriptor limit of a process.
    static constexpr int kMaxGroups = 65536;

    WaitTable() { m_ready.reserve(32); }

    struct WaitSlot {
        std::function<void(bool)> callback;  // empty: the slot is free
        jx::core::Timer deadline;
        bool noDeadline = true;
    };

    struct WaitGroup {
        WaitSlot slots[3];
        bool isEmpty() const;
    };

    // Descriptor in the low 32 bits, slot in the high 32 bits.
    class ReadyItem {
      public:
        ReadyItem(int fd, Slot slot)
            : m_packed(static_cast<uint32_t>(fd) | (static_cast<uint64_t>(slot) << 32)) {}
        int fd() const { return static_cast<int>(static_cast<uint32_t>(m_packed)); }
        Slot slot() const { return static_cast<Slot>(m_packed >> 32); }
        friend bool operator==(const ReadyItem& a, const ReadyItem& b) { return a.m_packed == b.m_packed; }

      private:
        uint64_t m_packed;
    };

    // Stores callback in the slot; a negative timeoutMs means no deadline. Refused with a posted false:
    // an expired (or zero) time-out, fd -1, a full table, a slot already held (whose waiter stays).
    void occupy(int fd, Slot slot, std::function<void(bool)> callback, int timeoutMs, CompletionQueue& queue,
                Flight& flight);
    // Empties the slot and posts its callback with false; also drops the slot's pending readiness.
    void cancel(int fd, Slot slot, CompletionQueue& queue, Flight& flight);
    // True when the descriptor has no group or the slot is free.
    bool canWait(int fd, Slot slot) const;
    // Drops the descriptor's group and readiness; callbacks still held are discarded uncalled.
    void forget(int fd, Flight& flight);

    // Rows for the descriptors that have at least one occupied slot.
    void interests(jx::core::Array<FdInterest>& out) const;
    void markReady(int fd, Slot slot) { m_ready.append(ReadyItem(fd, slot)); }
    // Marks every occupied slot whose deadline has passed.
    void markTimedOut();
    // Completes the marked slots, last marked first, each with value. Callbacks may use the table.
    void dispatch(bool value, Flight& flight);
    // Removes the groups whose three slots are free.
    void purge();
    // Milliseconds until the earliest deadline of an occupied slot, 0 when one has passed, -1 when none.
    int nextDeadline() const;

    int count() const { return m_groups.count(); }

  private:
    void _dropReady(int fd, const Slot* slot);

    jx::core::HashMap<int, WaitGroup> m_groups;
    jx::core::Array<ReadyItem> m_ready;
    jx::core::Array<int> m_emptyScratch;  // purge's list, reused
};

}  // namespace jx::async::detail
