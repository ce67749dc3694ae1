#pragma once

#include <atomic>
#include <memory>

#include "jx/core/CriticalSection.h"
#include "jx/core/Semaphore.h"
#include "jx/core/String.h"
#include "jx/core/Thread.h"

namespace jx::net {
class SocketEventSelector;
}
namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

// Runs one TunnelWrapper on its own worker thread, which creates, loops over and deletes the selector,
// the wrapper, the launcher and every tunnel client. The constructor (SDK thread) returns once the
// worker knows whether the start-up succeeded: a tunnel client ready within 12 s of the launcher's
// creation, then up to 3 s more (never past the 12 s) for the others. A failed start-up always has an
// error text: the launcher's, or "No tunnel opened within 12 s".
class ThreadedTunnelWrapper {
  public:
    // recorder is borrowed, used from the worker thread, and must be thread-safe.
    ThreadedTunnelWrapper(jx::util::ILogRecorder* recorder, const jx::core::String& config,
                          const jx::core::String& appDirectory, const jx::core::String& accessKey,
                          const jx::core::String& forwardKey, const jx::core::String& clientVersion,
                          bool fastTick);
    // Asks the worker to stop and waits for it without limit; the clients are gone when this returns.
    virtual ~ThreadedTunnelWrapper();
    ThreadedTunnelWrapper(const ThreadedTunnelWrapper&) = delete;
    ThreadedTunnelWrapper& operator=(const ThreadedTunnelWrapper&) = delete;

    // True from a successful start-up until the worker's main loop ends.
    bool opened() const { return m_opened.load(); }
    // Any thread; takes m_lock.
    jx::core::String errorText() const;
    // Any thread, without waiting: wakes the worker, which tells the launcher after its current cycle.
    // Takes m_lock.
    void networkChanged();

  private:
    struct Args;
    void work(const Args& args);  // worker thread
    void reportStartup(const jx::core::String& errorText, bool opened);
    void setErrorText(const jx::core::String& text);
    void setSelector(jx::net::SocketEventSelector* selector);  // worker thread; takes m_lock
    void wakeWorker();                                         // any thread; takes m_lock

    jx::core::Thread m_thread;
    jx::core::Semaphore m_initSignal;                   // signalled once by the worker
    std::unique_ptr<jx::core::CriticalSection> m_lock;  // guards m_errorText and m_selector
    std::atomic<bool> m_opened{false};
    std::atomic<bool> m_initDone{false};        // set by the worker before it signals
    std::atomic<bool> m_networkChanged{false};  // set by any thread, taken by the worker
    jx::core::String m_errorText;
    jx::net::SocketEventSelector* m_selector = nullptr;  // the worker's, while it exists; not owned
};

}  // namespace tunnel
