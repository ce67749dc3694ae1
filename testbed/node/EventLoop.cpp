/*
 * Runs each cycle in a fixed order: ready descriptors, posted work, housekeeping, flushes, then
 * the freeing of retired handlers. epoll returns the Handler pointer stored with a descriptor, so
 * that address must stay valid while the descriptor is registered and through the cycle in which
 * the handler is retired. Work from other threads arrives through a mutex-guarded list, paired
 * with an eventfd that ends the wait early.
 */
#include "node/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testbed {

class EventLoop::Waker : public Handler {
  public:
    Waker() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Waker() override {
        if (m_fd >= 0)
            close(m_fd);
    }
    int fd() const { return m_fd; }
    void wake() {
        uint64_t one = 1;
        ssize_t r = write(m_fd, &one, sizeof one);
        (void)r;  // a full counter still wakes the loop
    }
    void onEvents(uint32_t) override {
        uint64_t value;
        // Reading sets the counter back to zero; otherwise the level-triggered descriptor would
        // stay ready and no wait would block again.
        ssize_t r = read(m_fd, &value, sizeof value);
        (void)r;
    }

  private:
    int m_fd;
};

EventLoop::EventLoop() : m_epoll(epoll_create1(EPOLL_CLOEXEC)), m_waker(std::make_unique<Waker>()) {
    add(m_waker->fd(), m_waker.get(), EPOLLIN);
}

EventLoop::~EventLoop() {
    // Destructors of retired handlers may still call remove(), so they run while the epoll
    // descriptor is open.
    m_retired.clear();
    if (m_epoll >= 0)
        close(m_epoll);
}

bool EventLoop::add(int fd, Handler* handler, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::modify(int fd, Handler* handler, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = handler;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::remove(int fd) {
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::requestFlush(Handler* handler) {
    if (handler->m_flushQueued || handler->m_retired)
        return;
    handler->m_flushQueued = true;
    m_flushList.push_back(handler);
}

void EventLoop::retire(std::unique_ptr<Handler> handler) {
    if (!handler)
        return;
    handler->m_retired = true;
    if (handler->m_flushQueued) {
        m_flushList.erase(std::remove(m_flushList.begin(), m_flushList.end(), handler.get()),
                          m_flushList.end());
        handler->m_flushQueued = false;
    }
    m_retired.push_back(std::move(handler));
}

void EventLoop::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(m_postLock);
        m_posted.push_back(std::move(fn));
    }
    m_waker->wake();
}

void EventLoop::runPosted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(m_postLock);
        // Swapped out so that the functions run without the lock and may call post() themselves;
        // such work runs in the next cycle.
        work.swap(m_posted);
    }
    for (auto& fn : work)
        fn();
}

void EventLoop::runOnce(int timeoutMs, const std::function<void()>& housekeeping) {
    epoll_event events[128];
    int n = epoll_wait(m_epoll, events, 128, timeoutMs);
    // On a failed wait, such as one interrupted by a signal, n is -1: nothing is dispatched but
    // the rest of the cycle runs.
    for (int i = 0; i < n; ++i) {
        auto* handler = static_cast<Handler*>(events[i].data.ptr);
        // A handler retired earlier in this cycle is still allocated but must not run.
        if (handler->m_retired)
            continue;
        handler->onEvents(events[i].events);
    }
    runPosted();
    if (housekeeping)
        housekeeping();
    // Flushing may queue further flushes (a write that makes room for more); take them all.
    while (!m_flushList.empty()) {
        std::vector<Handler*> list;
        list.swap(m_flushList);
        for (Handler* h : list) {
            // An earlier onFlush() of this batch may have retired it, and retire() cannot reach
            // the local list.
            if (h->m_retired)
                continue;
            // Cleared before the call, so onFlush() can queue the handler for another round.
            h->m_flushQueued = false;
            h->onFlush();
        }
    }
    m_retired.clear();
}

}  // namespace testbed
