#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "jx/core/Array.h"
#include "jx/core/HashMap.h"
#include "jx/core/Timer.h"
#include "jx/net/ISocketEventHandler.h"

namespace jx::net {

class DeferredCall;

// The tunnel side's event loop: each cycle asks every handler what it wants and when its next timer
// falls due, and waits once for all registered descriptors (an epoll set kept in line with the answers,
// so an idle descriptor costs no kernel work per cycle) until the earliest deadline, an event or a
// wake(); then it delivers what occurred and ticks (events 0) the handlers whose deadline has come. With
// a tickIntervalMs of 0 or more every handler is also ticked on a fixed grid of that interval;
// NO_TICK_GRID leaves the ticks to the deadlines alone, so an idle selector sleeps. It has no thread of its
// own and owns neither handlers nor descriptors: a handler registers its descriptor and removes it before
// closing it or being destroyed. Not thread-safe: every call comes from the thread that runs runOnce().
// Handlers may call back into the selector during delivery; a nested runOnce() delivers nothing. Debug builds
// assert that no call changes the selector from another thread while runOnce() runs.
class SocketEventSelector {
  public:
    static constexpr int JX_FD_LIMIT = 65536;
    // A tick interval that ticks no grid: handlers are ticked only when their deadlines fall due.
    static constexpr int NO_TICK_GRID = -1;

    // handlerLimit (at most JX_FD_LIMIT) is the number of descriptors it takes; tests give a small one.
    explicit SocketEventSelector(int tickIntervalMs, int handlerLimit = JX_FD_LIMIT);
    virtual ~SocketEventSelector();
    SocketEventSelector(const SocketEventSelector&) = delete;
    SocketEventSelector& operator=(const SocketEventSelector&) = delete;

    // False for fd -1, a null handler, a full table or an fd already registered.
    bool addEventHandler(int fd, ISocketEventHandler* handler);
    // A place kept for a descriptor that leaves the table for a while and comes back (a parked channel):
    // held places count as taken, so its return never finds the table full. False when none is free.
    bool holdPlace();
    // Gives a held place back, just before its descriptor is added again or once it is closed.
    void releasePlace();
    // Descriptors that may still be added: the limit less the registered ones and the held places.
    int freePlaces() const { return m_handlerLimit - m_handlers.count() - m_heldPlaces; }
    // Also drops the handler's deliveries still pending in the current cycle.
    void removeEventHandler(int fd);
    bool hasEventHandler(int fd) const;
    int handlerCount() const { return m_handlers.count(); }
    void getEventHandlers(jx::core::Array<ISocketEventHandler*>& out) const;

    // One cycle: wait at most timeoutMs (negative: no bound from the caller), never past the next tick
    // or the earliest handler deadline and not at all while deferred calls are pending; a wake() ends the
    // wait at once. Then deliver the events, run the deferred calls (DeferredCall), then tick the
    // handlers that are due (all of them when the grid's tick is due).
    void runOnce(int timeoutMs);
    // Any thread: ends the current or the next wait of runOnce() at once (a stop, a change noticed on
    // another thread). Lock-free; safe while runOnce() runs.
    void wake();

  private:
    friend class DeferredCall;
    struct HandlerItem {
        ISocketEventHandler* handler = nullptr;  // not owned
        uint32_t watched = 0;                    // the bits the kernel watches for it now
        int order = 0;                           // its place among the descriptors of this cycle
        int deadline = -1;                       // its answer in this cycle's walk
        uint32_t dueAt = 0;                      // when that answer falls due (with deadline >= 0)
    };
    struct EventItem {
        ISocketEventHandler* handler;  // not owned
        int events;
    };
    struct PollArray;

    void _poll(int timeoutMs);
    void _tick();
    void _tickDue();
    void _deliver();
    void _schedule(DeferredCall* call);
    void _unschedule(DeferredCall* call);
    void _runDeferred();
    void _checkThread() const;

    jx::core::HashMap<int, HandlerItem> m_handlers;
    jx::core::Array<EventItem> m_pending;
    std::unique_ptr<PollArray> m_fdImpl;
    bool m_busy = false;
    int m_polled = 0;
    jx::core::Timer m_tickTimer;
    bool m_grid;
    int m_earliest = -1;  // the earliest handler deadline of this cycle's walk
    int m_handlerLimit;
    int m_heldPlaces = 0;
    std::vector<DeferredCall*> m_deferred;            // not owned; posted for the next cycle
    std::vector<DeferredCall*>* m_running = nullptr;  // the batch being run; cancelled entries become null
    std::atomic<std::thread::id> m_runner{};          // the thread inside runOnce(), if any
};

}  // namespace jx::net
