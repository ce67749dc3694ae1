#include "tunnel_wrapper/ThreadedTunnelWrapper.h"

#include <algorithm>

#include "jx/core/LockGuard.h"
#include "jx/core/Timer.h"
#include "jx/net/SocketEventSelector.h"
#include "tunnel_wrapper/TunnelWrapper.h"

using jx::core::String;

namespace tunnel {

namespace {
constexpr int kFirstReadyMs = 12000;
constexpr int kOthersReadyMs = 3000;
// A start that ran out of its wait without a reason of the launcher's: protect_error must still say why.
const char* const kNoTunnelText = "No tunnel opened within 12 s";
}  // namespace

// Copies of the constructor's arguments, owned by the worker's function object.
struct ThreadedTunnelWrapper::Args {
    jx::util::ILogRecorder* recorder;
    String config;
    String appDirectory;
    String accessKey;
    String forwardKey;
    String clientVersion;
    bool fastTick;
};

ThreadedTunnelWrapper::ThreadedTunnelWrapper(jx::util::ILogRecorder* recorder, const String& config,
                                             const String& appDirectory, const String& accessKey,
                                             const String& forwardKey, const String& clientVersion,
                                             bool fastTick)
    : m_lock(std::make_unique<jx::core::CriticalSection>()) {
    // Captured by value below: if the wait fails, the constructor returns while the worker may
    // still be reading its arguments.
    const Args args{recorder, config, appDirectory, accessKey, forwardKey, clientVersion, fastTick};
    if (!m_thread.run([this, args] { work(args); })) {
        setErrorText("[Wrapper] Failed to start worker thread");
        m_opened = false;
        m_initDone = true;
        return;
    }
    // The flag decides, not the semaphore: a worker that reports early makes the wait unnecessary,
    // and a wake-up without the flag waits again. A failed wait sets the flag itself to leave the
    // loop.
    while (!m_initDone) {
        if (!m_initSignal.wait(-1)) {
            setErrorText("[Wrapper] Init wait failed");
            m_opened = false;
            m_initDone = true;
        }
    }
}

ThreadedTunnelWrapper::~ThreadedTunnelWrapper() {
    // The request first, then the wake: a worker woken before it could see the request would sleep on.
    m_thread.join(0);
    wakeWorker();
    m_thread.join(-1);
}

void ThreadedTunnelWrapper::networkChanged() {
    m_networkChanged = true;
    wakeWorker();
}

void ThreadedTunnelWrapper::wakeWorker() {
    jx::core::LockGuard guard(m_lock.get());
    if (m_selector != nullptr)
        m_selector->wake();
}

void ThreadedTunnelWrapper::setSelector(jx::net::SocketEventSelector* selector) {
    jx::core::LockGuard guard(m_lock.get());
    m_selector = selector;
}

String ThreadedTunnelWrapper::errorText() const {
    jx::core::LockGuard guard(m_lock.get());
    return m_errorText;
}

void ThreadedTunnelWrapper::setErrorText(const String& text) {
    jx::core::LockGuard guard(m_lock.get());
    m_errorText = text;
}

void ThreadedTunnelWrapper::reportStartup(const String& errorText, bool opened) {
    m_opened = opened;
    setErrorText(errorText);
    // Set after the result and its text, so a constructor that sees the flag also finds both
    // final.
    m_initDone = true;
    m_initSignal.signal();
}

void ThreadedTunnelWrapper::work(const Args& args) {
    auto running = [this] { return m_thread.state() == jx::core::Thread::State::RUNNING; };
    // One cycle sleeps until the earliest of the clients' deadlines, waitMs (a start-up limit, kept to the
    // millisecond), an event of a socket or a wake (stop, network change); the ticks follow every cycle.
    auto cycle = [this](jx::net::SocketEventSelector& selector, TunnelWrapper& wrapper,
                        int waitMs = jx::core::Timer::NO_DEADLINE) {
        selector.runOnce(jx::core::Timer::sooner(waitMs, wrapper.nextDeadline()));
        if (m_networkChanged.exchange(false))
            wrapper.networkChanged();
        wrapper.tick();
    };

    // No tick grid: every handler is ticked when its own deadline comes, so an idle tunnel sleeps.
    auto selector =
        std::make_unique<jx::net::SocketEventSelector>(jx::net::SocketEventSelector::NO_TICK_GRID);
    setSelector(selector.get());
    auto wrapper =
        std::make_unique<TunnelWrapper>(args.recorder, selector.get(), args.config, args.appDirectory,
                                        args.accessKey, args.forwardKey, args.clientVersion, args.fastTick);
    if (!wrapper->isRunning()) {
        reportStartup(wrapper->errorText(), false);
    } else {
        jx::core::Timer timer(kFirstReadyMs);
        // The clients' first tick starts their node selections: before any wait.
        wrapper->tick();
        while (wrapper->isRunning() && running() && !timer.expired()) {
            if (wrapper->status().readyCount > 0)
                break;
            cycle(*selector, *wrapper, timer.remaining());
        }
        if (wrapper->status().readyCount < 1) {
            const String reason = wrapper->errorText();
            reportStartup(reason.isEmpty() ? String(kNoTunnelText) : reason, false);
        } else {
            timer.setInterval(std::min(timer.remaining(), kOthersReadyMs));
            timer.reset();
            while (wrapper->isRunning() && running() && !timer.expired()) {
                const LauncherStatus status = wrapper->status();
                if (status.clientCount <= status.readyCount)
                    break;
                cycle(*selector, *wrapper, timer.remaining());
            }
            reportStartup(wrapper->errorText(), true);
            while (wrapper->isRunning() && running())
                cycle(*selector, *wrapper);
            m_opened = false;
        }
    }
    wrapper.reset();
    setSelector(nullptr);
    selector.reset();
}

}  // namespace tunnel
