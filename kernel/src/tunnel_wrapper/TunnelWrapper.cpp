#include "tunnel_wrapper/TunnelWrapper.h"

#include "jx/core/Digest.h"
#include "jx/core/Timer.h"
#include "jx/util/ILogRecorder.h"
#include "tunnel_wrapper/Config.h"

using jx::core::String;

namespace tunnel {

namespace {
// The start fails at once: protect_error tells the application why, as for every failed start.
const char* const kIgnoredText = "Another instance of the same config has been opened";
}  // namespace

TunnelWrapper::TunnelWrapper(jx::util::ILogRecorder* recorder, jx::net::SocketEventSelector* selector,
                             const String& config, const String& appDirectory, const String& accessKey,
                             const String& forwardKey, const String& clientVersion, bool fastTick)
    : m_root(appDirectory), m_lock(storageBase(appDirectory, accessKey) + ".lock") {
    if (!m_lock.tryLock()) {
        if (!m_lock.errorText().isEmpty()) {
            m_errorText = "[Wrapper] " + m_lock.errorText();
            recorder->error(m_errorText);
            return;
        }
        recorder->info(
            "[Wrapper] Another instance of the same config has been opened, and this instance has been "
            "ignored.");
        m_errorText = kIgnoredText;
        return;
    }
    const Config embedded(config);
    LauncherArgs args;
    args.recorder = recorder;
    args.selector = selector;
    args.api.apiUrl = jx::net::URL(embedded.apiUrl());
    args.api.hostGroups = embedded.hostGroups();
    args.api.encryptorChain = embedded.encryptorChain();
    args.launch.accessKey = accessKey;
    args.launch.forwardKey = forwardKey;
    args.launch.clientVersion = clientVersion;
    args.launch.fastTick = fastTick;
    args.propertiesPath = storageBase(appDirectory, accessKey) + ".cfg";
    m_launcher = createLauncher(args);
}

TunnelWrapper::~TunnelWrapper() {
    // Reversing these two steps would let another instance take the lock while this launcher still
    // exists.
    m_launcher.reset();
    m_lock.unlock();
}

bool TunnelWrapper::isRunning() const {
    // False for an ignored instance too, which makes the worker report a failed start without
    // cycling.
    return m_launcher && m_launcher->hasClients();
}

void TunnelWrapper::tick() {
    if (m_launcher)
        m_launcher->tick();
}

int TunnelWrapper::nextDeadline() const {
    return m_launcher ? m_launcher->nextDeadline() : jx::core::Timer::NO_DEADLINE;
}

void TunnelWrapper::networkChanged() {
    if (m_launcher)
        m_launcher->networkChanged();
}

String TunnelWrapper::errorText() const {
    return m_launcher ? m_launcher->errorText() : m_errorText;
}

LauncherStatus TunnelWrapper::status() const {
    return m_launcher ? m_launcher->status() : LauncherStatus();
}

String TunnelWrapper::storageBase(const String& appDirectory, const String& accessKey) {
    // Hashing gives a fixed-length hex name, so a key containing a slash cannot change the path.
    return appDirectory + "/storage/" + jx::core::md5Hex(jx::core::toUtf8(String("tunnel-") + accessKey));
}

}  // namespace tunnel
