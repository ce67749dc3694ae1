#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace testbed {

// The node's event loop: level-triggered epoll over non-blocking descriptors, plus a wake-up descriptor
// through which other threads post work. Handlers are borrowed; a handler that must go away while
// events are being dispatched is handed to retire(), which keeps it alive (and silent) until the end
// of the cycle. Runs on one thread; only post() may be called from others.
class EventLoop {
  public:
    class Handler {
      public:
        virtual ~Handler() = default;
        virtual void onEvents(uint32_t events) = 0;
        // Called once at the end of a cycle after requestFlush(): batches many small writes into one.
        virtual void onFlush() {}

      private:
        friend class EventLoop;
        bool m_retired = false;
        bool m_flushQueued = false;
    };

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool add(int fd, Handler* handler, uint32_t events);
    void modify(int fd, Handler* handler, uint32_t events);
    void remove(int fd);
    void requestFlush(Handler* handler);
    // Takes the handler out of service now and destroys it at the end of the cycle.
    void retire(std::unique_ptr<Handler> handler);

    // Any thread: runs fn on the loop's thread during its next cycle.
    void post(std::function<void()> fn);

    // One cycle: wait up to timeoutMs, dispatch, run posted work, then `housekeeping` (timers), flush,
    // and destroy retired handlers.
    void runOnce(int timeoutMs, const std::function<void()>& housekeeping);

  private:
    class Waker;
    void runPosted();

    int m_epoll = -1;
    std::unique_ptr<Waker> m_waker;
    std::vector<Handler*> m_flushList;
    std::vector<std::unique_ptr<Handler>> m_retired;
    std::mutex m_postLock;
    std::vector<std::function<void()>> m_posted;  // guarded by m_postLock
};

}  // namespace testbed
