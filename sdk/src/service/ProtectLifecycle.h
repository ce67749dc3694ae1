#pragma once

namespace tunnel {

namespace platform {
class INetworkMonitor;
class SerialQueue;
}  // namespace platform

// Follows the host application into the background and back: while a session is started, entering
// the background tears it down (unless the configuration keeps it) and returning to the foreground
// rebuilds it from the saved start arguments. The handlers observe the default notification centre
// and run their reaction on the lifecycle queue under the SDK lock, so the posting thread waits until
// the teardown or rebuild finished. A post must not come from a thread holding the SDK lock.
//
// While installed it also runs the host platform's lifecycle source, if it has one, and its network
// monitor (platform::IPlatform), and follows the monitor's notice: a change of the device's network
// reaches the tunnel side (a wait between failed node selections ends). That reaction is only queued,
// never waited for, so the monitor's thread never waits for the SDK lock, which uninstall holds while
// it stops that thread.
class ProtectLifecycle {
  public:
    // The process-wide instance, created once on first use; any thread.
    static ProtectLifecycle& shared();
    // The private serial queue the reactions run on, created on first use.
    static platform::SerialQueue& queue();
    // The host platform's network monitor, made and started by install, running until uninstall destroys
    // it; null while uninstalled or when the platform has none or it could not start. Under the SDK lock.
    static platform::INetworkMonitor* networkMonitor();
    // Called by the SDK's fork handler in a child made by fork(), with no other thread: the child lets go
    // of the queue and the monitor it inherited, unused and never destroyed, gets fresh ones and is
    // uninstalled.
    static void abandonInherited();

    // Both under the SDK lock. Installing twice registers once.
    void install();
    void uninstall();
    bool installed() const { return m_installed; }

    // The notification handlers; any thread except one holding the SDK lock.
    void onDidEnterBackground();
    void onWillEnterForeground();
    void onNetworkDidChange();

  private:
    ProtectLifecycle() = default;

    bool m_installed = false;  // only touched under the SDK lock
};

}  // namespace tunnel
