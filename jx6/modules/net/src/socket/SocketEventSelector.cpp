#include "jx/net/SocketEventSelector.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "jx/core/Assert.h"
#include "jx/net/DeferredCall.h"
#include "socket/PollCalls.h"

namespace jx::net {

namespace {

constexpr const char* kSource = "jx6/modules/net/src/socket/SocketEventSelector";
constexpr size_t kPendingInitial = 32;
constexpr size_t kReadyKeepMin = 32;
constexpr size_t kReadyShrinkAbove = 64;

// The poll bits double as epoll bits: Linux gives both the same values.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLPRI == EPOLLPRI && POLLERR == EPOLLERR &&
                  POLLHUP == EPOLLHUP && POLLRDNORM == EPOLLRDNORM && POLLRDBAND == EPOLLRDBAND &&
                  POLLWRBAND == EPOLLWRBAND,
              "poll and epoll bits differ");

uint32_t toWatchBits(int events) {
    if (events == 0)
        return 0;
    return static_cast<uint16_t>(
        detail::toPollBits(events & EVENT_READ, events & EVENT_WRITE, events & EVENT_EXCEPT));
}

int fromPollBits(uint32_t bits) {
    int events = 0;
    if (bits & detail::kPollReadBits)
        events |= EVENT_READ;
    if (bits & detail::kPollWriteBits)
        events |= EVENT_WRITE;
    if (bits & detail::kPollExceptBits)
        events |= EVENT_EXCEPT;
    return events;
}

}  // namespace

// The kernel's set of watched descriptors and the arrays a cycle fills, reused between cycles. Each
// cycle still asks every handler what it wants and waits once for all of them; the set only changes
// where an answer changed, so an idle cycle costs the kernel nothing per descriptor.
struct SocketEventSelector::PollArray {
    struct Ready {
        int order;  // the handler's place in this cycle's walk of the table
        ISocketEventHandler* handler;
        int events;
    };

    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Always in the set, so that wake() from any thread ends a wait, also one without descriptors.
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<epoll_event> ready;
    std::vector<Ready> collected;

    PollArray() {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wakeFd;
        if (epoll >= 0 && wakeFd >= 0 && ::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
            ::close(wakeFd);
            wakeFd = -1;
        }
    }

    ~PollArray() {
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (epoll >= 0)
            ::close(epoll);
    }

    void drainWake() {
        uint64_t count = 0;
        while (::read(wakeFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        }
    }

    // Brings the kernel's set in line with what the handler wants now. A descriptor the kernel will not
    // watch (closed without being removed first) stays unwatched and reports nothing.
    void watch(int fd, HandlerItem& item, uint32_t bits) {
        epoll_event event{};
        event.events = bits;
        event.data.fd = fd;
        if (bits == 0) {
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, &event);
        } else if (::epoll_ctl(epoll, item.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
            // The kernel may know better than our record: a descriptor closed and opened again under
            // the same number left the set on its own; one added elsewhere is already in it.
            const int op = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
            if (op < 0 || ::epoll_ctl(epoll, op, fd, &event) != 0)
                bits = 0;
        }
        item.watched = bits;
    }

    // Gives storage back only when it is far larger than what the cycles use.
    void shrinkTo(size_t used) {
        if (ready.capacity() > kReadyShrinkAbove && used * 4 < ready.capacity()) {
            size_t capacity = kReadyKeepMin;
            while (capacity < used)
                capacity *= 2;
            std::vector<epoll_event> smaller;
            smaller.reserve(capacity);
            ready.swap(smaller);
        }
    }
};

SocketEventSelector::SocketEventSelector(int tickIntervalMs, int handlerLimit)
    : m_fdImpl(new PollArray),
      m_tickTimer(tickIntervalMs < 0 ? 0 : tickIntervalMs),
      m_grid(tickIntervalMs >= 0),
      m_handlerLimit(handlerLimit < 0 ? 0 : std::min(handlerLimit, JX_FD_LIMIT)) {
    JX_ASSERT(m_fdImpl->epoll >= 0, kSource);
    JX_ASSERT(m_fdImpl->wakeFd >= 0, kSource);
    m_pending.reserve(static_cast<int>(kPendingInitial));
}

SocketEventSelector::~SocketEventSelector() {
    m_handlers.clear();
    m_fdImpl.reset();
}

// A selector may be filled on one thread and run on another, and emptied again once its loop ended;
// what must never happen is a change from another thread while runOnce() runs.
void SocketEventSelector::_checkThread() const {
#ifndef NDEBUG
    const std::thread::id runner = m_runner.load(std::memory_order_relaxed);
    JX_ASSERT(runner == std::thread::id() || runner == std::this_thread::get_id(), kSource);
#endif
}

bool SocketEventSelector::addEventHandler(int fd, ISocketEventHandler* handler) {
    _checkThread();
    if (fd == -1 || handler == nullptr)
        return false;
    if (freePlaces() <= 0)
        return false;
    if (m_handlers.contains(fd))
        return false;
    m_handlers[fd].handler = handler;
    return true;
}

bool SocketEventSelector::holdPlace() {
    _checkThread();
    if (freePlaces() <= 0)
        return false;
    ++m_heldPlaces;
    return true;
}

void SocketEventSelector::releasePlace() {
    _checkThread();
    JX_ASSERT(m_heldPlaces > 0, kSource);
    --m_heldPlaces;
}

void SocketEventSelector::removeEventHandler(int fd) {
    _checkThread();
    HandlerItem* item = m_handlers.find(fd);
    if (item == nullptr)
        return;
    // A handler removed during delivery must not be called again in this cycle: it may be gone.
    ISocketEventHandler* handler = item->handler;
    auto& pending = m_pending.items();
    for (size_t i = pending.size(); i-- > 0;) {
        if (pending[i].handler == handler)
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Still open here (handlers remove themselves before closing), so the kernel's set lets it go.
    if (item->watched != 0)
        m_fdImpl->watch(fd, *item, 0);
    m_handlers.remove(fd);
}

bool SocketEventSelector::hasEventHandler(int fd) const {
    return m_handlers.contains(fd);
}

void SocketEventSelector::getEventHandlers(jx::core::Array<ISocketEventHandler*>& out) const {
    out.clear();
    for (const auto& entry : m_handlers)
        out.append(entry.second.handler);
}

void SocketEventSelector::runOnce(int timeoutMs) {
    _checkThread();
    // Restored on the way out, so a nested cycle leaves the outer one marked as running.
    const std::thread::id outer = m_runner.exchange(std::this_thread::get_id(), std::memory_order_relaxed);
    struct Restore {
        std::atomic<std::thread::id>& runner;
        std::thread::id previous;
        ~Restore() { runner.store(previous, std::memory_order_relaxed); }
    } restore{m_runner, outer};
    if (m_grid && m_tickTimer.interval() != 0) {
        // Never wait past the next tick, so tick-driven timers fire on time.
        const int untilTick = m_tickTimer.remaining();
        if (timeoutMs < 0 || untilTick < timeoutMs)
            timeoutMs = untilTick < 0 ? 0 : untilTick;
    }
    if (!m_deferred.empty())
        timeoutMs = 0;
    _poll(timeoutMs);
    _runDeferred();
    if (!m_grid || !m_tickTimer.expired())
        _tickDue();
    _tick();
}

void SocketEventSelector::wake() {
    const uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can fail on an eventfd we own.
    const ssize_t written = ::write(m_fdImpl->wakeFd, &one, sizeof one);
    (void)written;
}

void SocketEventSelector::_schedule(DeferredCall* call) {
    _checkThread();
    m_deferred.push_back(call);
}

void SocketEventSelector::_unschedule(DeferredCall* call) {
    for (size_t i = m_deferred.size(); i-- > 0;) {
        if (m_deferred[i] == call)
            m_deferred.erase(m_deferred.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (m_running != nullptr) {
        for (DeferredCall*& entry : *m_running) {
            if (entry == call)
                entry = nullptr;
        }
    }
}

// The calls posted before this cycle, oldest first; what they post runs on the next cycle.
void SocketEventSelector::_runDeferred() {
    if (m_busy || m_deferred.empty())
        return;
    m_busy = true;
    std::vector<DeferredCall*> batch;
    batch.swap(m_deferred);
    m_running = &batch;
    for (DeferredCall* call : batch) {
        if (call != nullptr)
            call->_run();
    }
    m_running = nullptr;
    m_busy = false;
}

void SocketEventSelector::_poll(int timeoutMs) {
    if (m_busy)
        return;
    m_busy = true;
    m_polled = 0;

    const int mapCount = m_handlers.count();
    JX_ASSERT(mapCount <= JX_FD_LIMIT, kSource);
    JX_ASSERT(m_fdImpl != nullptr, kSource);

    PollArray& watched = *m_fdImpl;
    const uint32_t now = jx::core::Timer::now();
    m_earliest = jx::core::Timer::NO_DEADLINE;
    for (auto& entry : m_handlers) {
        HandlerItem& item = entry.second;
        const uint32_t bits = toWatchBits(item.handler->getEvents());
        item.deadline = item.handler->nextDeadline();
        if (item.deadline >= 0) {
            item.dueAt = now + static_cast<uint32_t>(item.deadline);
            m_earliest = jx::core::Timer::sooner(m_earliest, item.deadline);
        }
        if (bits != item.watched)
            watched.watch(entry.first, item, bits);
        if (bits == 0)
            continue;
        item.order = m_polled++;
    }
    const int count = m_polled;
    JX_ASSERT(count >= 0, kSource);
    // Wait no longer than the earliest handler timer: it fires when due, not on a later cycle.
    timeoutMs = jx::core::Timer::sooner(timeoutMs, m_earliest);

    // The wake descriptor is always watched: a wait without descriptors is ended by wake() too.
    if (count > 0 || timeoutMs != 0) {
        watched.ready.resize(static_cast<size_t>(count) + 1);
        const int n =
            ::epoll_wait(watched.epoll, watched.ready.data(), count + 1, timeoutMs < 0 ? -1 : timeoutMs);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "[jx_net] SocketEventSelector poll failed: errno=%d\n", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (n > 0) {
            watched.collected.clear();
            for (int i = 0; i < n; ++i) {
                const epoll_event& ready = watched.ready[static_cast<size_t>(i)];
                if (ready.data.fd == watched.wakeFd) {
                    watched.drainWake();
                    continue;
                }
                const int events = fromPollBits(ready.events);
                const HandlerItem* item = m_handlers.find(ready.data.fd);
                if (events != 0 && item != nullptr && item->watched != 0)
                    watched.collected.push_back(PollArray::Ready{item->order, item->handler, events});
            }
            // Collected in the order of this cycle's walk, as one poll over the whole table gives them.
            std::sort(watched.collected.begin(), watched.collected.end(),
                      [](const PollArray::Ready& a, const PollArray::Ready& b) { return a.order < b.order; });
            for (const PollArray::Ready& ready : watched.collected)
                m_pending.append(EventItem{ready.handler, ready.events});
        }
    }

    watched.shrinkTo(static_cast<size_t>(count) + 1);
    _deliver();
    m_busy = false;
}

// The handlers whose answer in this cycle's walk has come due; the others are not woken.
void SocketEventSelector::_tickDue() {
    if (m_busy || m_earliest < 0)
        return;
    const uint32_t now = jx::core::Timer::now();
    m_busy = true;
    for (auto& entry : m_handlers) {
        HandlerItem& item = entry.second;
        if (item.deadline >= 0 && static_cast<int32_t>(now - item.dueAt) >= 0) {
            item.deadline = jx::core::Timer::NO_DEADLINE;
            m_pending.append(EventItem{item.handler, 0});
        }
    }
    m_earliest = jx::core::Timer::NO_DEADLINE;
    _deliver();
    m_busy = false;
}

void SocketEventSelector::_tick() {
    if (!m_grid || !m_tickTimer.expired())
        return;
    // Keep the phase: ticks stay on a fixed grid even when a cycle runs late.
    m_tickTimer.advance();
    if (m_busy)
        return;
    m_busy = true;
    for (const auto& entry : m_handlers)
        m_pending.append(EventItem{entry.second.handler, 0});
    _deliver();
    m_busy = false;
}

// Last collected first. A handler may add or remove handlers, itself included; removal drops the
// removed handler's entries from m_pending, so they are never delivered.
void SocketEventSelector::_deliver() {
    auto& pending = m_pending.items();
    while (!pending.empty()) {
        const EventItem item = pending.back();
        pending.pop_back();
        item.handler->onEvents(item.events);
    }
    pending.clear();
}

}  // namespace jx::net
