#pragma once

#include <memory>

#include "jx/core/String.h"
#include "tunnel_wrapper/FileLock.h"
#include "tunnel_wrapper/LauncherSeam.h"

namespace tunnel {

// One access key's share of the tunnel side: holds the per-key file lock and, when it got the lock,
// the launcher with every tunnel client. Storage below the application directory:
//   storage/<K>.lock  the lock file        storage/<K>.cfg  the launcher's properties
// with K = md5 hex of "tunnel-" + access key. Created, ticked and destroyed on the wrapper's worker
// thread.
class TunnelWrapper {
  public:
    // Takes the lock and creates the launcher (account calls included) before returning. When another
    // instance holds the lock this one is ignored: no launcher, not running, and the error text "Another
    // instance of the same config has been opened". When the lock file cannot be opened or written (a
    // full disk, a link in its place) the error text says why.
    TunnelWrapper(jx::util::ILogRecorder* recorder, jx::net::SocketEventSelector* selector,
                  const jx::core::String& config, const jx::core::String& appDirectory,
                  const jx::core::String& accessKey, const jx::core::String& forwardKey,
                  const jx::core::String& clientVersion, bool fastTick);
    // Removes the launcher (and its clients) first, then releases the lock and deletes its file.
    virtual ~TunnelWrapper();
    TunnelWrapper(const TunnelWrapper&) = delete;
    TunnelWrapper& operator=(const TunnelWrapper&) = delete;

    bool isRunning() const;
    void tick();
    // The launcher's (negative: none).
    int nextDeadline() const;
    void networkChanged();
    jx::core::String errorText() const;
    LauncherStatus status() const;

    // root + "/storage/" + md5hex("tunnel-" + accessKey), without extension.
    static jx::core::String storageBase(const jx::core::String& appDirectory,
                                        const jx::core::String& accessKey);

  private:
    jx::core::String m_root;
    FileLock m_lock;
    jx::core::String m_errorText;           // why the lock was not taken
    std::unique_ptr<ILauncher> m_launcher;  // null when this instance was ignored
};

}  // namespace tunnel
