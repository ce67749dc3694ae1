#include "service/ProtectLifecycle.h"

#include <cstdio>
#include <memory>

#include "jx/core/LockGuard.h"
#include "platform/ILifecycleSource.h"
#include "platform/INetworkMonitor.h"
#include "platform/IPlatform.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "protect.h"
#include "service/SdkSession.h"

namespace tunnel {

namespace {

void enterBackground() {
    jx::core::LockGuard guard(session::sdkLock());
    // started and the saved arguments stay, so the foreground can rebuild.
    if (session::started() && !session::keepOnBackground())
        session::guarded(session::teardownSession);
}

void enterForeground() {
    jx::core::LockGuard guard(session::sdkLock());
    // stop() clears the flag under the same lock, so a foreground notification that arrives after
    // it rebuilds nothing.
    if (!session::started())
        return;
    // Also rebuilds a session kept in the background.
    const int code = session::guarded(session::rebuildSession);
    // error() takes the SDK lock a second time here, which works because that lock is recursive.
    if (code != PROTECT_OK)
        std::fprintf(stderr, "[PROTECT] lifecycle rebuild failed rc=%d %s\n", code, session::error());
}

void networkChanged() {
    jx::core::LockGuard guard(session::sdkLock());
    if (session::started())
        session::guarded(session::networkChanged);
}

// The lifecycle queue of this process, and while installed the host platform's lifecycle source and
// network monitor (platform::IPlatform). Members go in the reverse order: the monitor's thread and the
// source have ended before the queue their notices are passed to goes, and the centre they post to,
// made first, outlives them all.
struct LifecyclePlatform {
    platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
    platform::SerialQueue queue{"protect.lifecycle"};
    std::unique_ptr<platform::ILifecycleSource> lifecycleSource;  // while installed, if the platform has one
    std::unique_ptr<platform::INetworkMonitor> monitor;           // while installed and running
};

// Made on first use, which comes after the session state made at library load, so at exit it goes before
// that state, which queued reactions still use; the host platform is made before it and outlives it. A
// child made by fork() replaces it.
std::unique_ptr<LifecyclePlatform>& lifecyclePlatform() {
    static std::unique_ptr<LifecyclePlatform> platform = [] {
        (void)platform::hostPlatform();
        return std::make_unique<LifecyclePlatform>();
    }();
    return platform;
}

}  // namespace

ProtectLifecycle& ProtectLifecycle::shared() {
    static ProtectLifecycle instance;
    return instance;
}

platform::SerialQueue& ProtectLifecycle::queue() {
    return lifecyclePlatform()->queue;
}

platform::INetworkMonitor* ProtectLifecycle::networkMonitor() {
    return lifecyclePlatform()->monitor.get();
}

void ProtectLifecycle::abandonInherited() {
    // The parent's queue and monitor are left as they are, never used or destroyed: their threads run
    // only in the parent, and a thread may have held their locks at the fork.
    std::unique_ptr<LifecyclePlatform>& platform = lifecyclePlatform();
    (void)platform.release();
    platform = std::make_unique<LifecyclePlatform>();
    shared().m_installed = false;
}

void ProtectLifecycle::install() {
    if (m_installed)
        return;
    platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
    // A child made by fork() may still hold the registrations its parent made.
    center.removeObserver(this);
    center.addObserver(this, platform::kDidEnterBackgroundNotification, [this] { onDidEnterBackground(); });
    center.addObserver(this, platform::kWillEnterForegroundNotification, [this] { onWillEnterForeground(); });
    center.addObserver(this, platform::kNetworkDidChangeNotification, [this] { onNetworkDidChange(); });
    LifecyclePlatform& own = *lifecyclePlatform();
    platform::IPlatform& host = platform::hostPlatform();
    // Without a source or a monitor, a host's own posts still reach the session.
    own.lifecycleSource = host.makeLifecycleSource();
    if (own.lifecycleSource && !own.lifecycleSource->start(&center))
        own.lifecycleSource.reset();
    platform::NotificationCenter* const posted = &center;
    own.monitor =
        host.makeNetworkMonitor([posted] { posted->post(platform::kNetworkDidChangeNotification); });
    if (own.monitor && !own.monitor->start()) {
        own.monitor.reset();
        std::fprintf(stderr, "[PROTECT] network monitor not started\n");
    }
    m_installed = true;
}

void ProtectLifecycle::uninstall() {
    if (!m_installed)
        return;
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    LifecyclePlatform& own = *lifecyclePlatform();
    own.monitor.reset();  // stops and joins its thread
    own.lifecycleSource.reset();
    m_installed = false;
}

void ProtectLifecycle::onDidEnterBackground() {
    // The reaction locks on the queue's side. A poster already holding the lock would wait for the
    // queue while the queue waits for the lock.
    queue().runSync(enterBackground);
}

void ProtectLifecycle::onWillEnterForeground() {
    queue().runSync(enterForeground);
}

void ProtectLifecycle::onNetworkDidChange() {
    queue().runAsync(networkChanged);
}

}  // namespace tunnel
