#include "service/WrapperService.h"

#include "jx/core/Assert.h"
#include "jx/core/File.h"
#include "jx/util/ILogRecorder.h"
#include "jx/util/PeerText.h"
#include "tunnel_launcher/TunnelLauncher.h"
#include "tunnel_wrapper/BuildSettings.h"
#include "tunnel_wrapper/LauncherSeam.h"
#include "tunnel_wrapper/ThreadedTunnelWrapper.h"

using jx::core::String;

namespace tunnel {

namespace {
// The embedded service configuration, placed in a String when the library is loaded.
const String g_embeddedConfig(embeddedConfigText());
constexpr int kPrivateDirectory = 0700;
}  // namespace

WrapperService::WrapperService(IContext* context) : m_context(context) {
    if (!m_context)
        jx::core::raiseAssert("m_context", "sdk/src/service/WrapperService", 10);
    // The wrapper knows only the launcher's interface; the build's own launcher is installed here,
    // once, before the first wrapper (tests install their stand-ins over it).
    static const bool installed = (setDefaultLauncherFactory(createTunnelLauncher), true);
    (void)installed;
}

WrapperService::~WrapperService() {
    // Works in either state, because close() does nothing but clear the error text when no wrapper
    // is held.
    close();
}

String WrapperService::clientVersion() {
    return String("ios-sdk") + "-" + "4.0.4";
}

bool WrapperService::open(const String& appDirectory, const String& accessKey, bool fastTick) {
    m_errorText = "";
    if (m_wrapper) {
        m_errorText = "Already opened";
        return false;
    }
    jx::util::ILogRecorder* log = m_context->logRecorder();
    // Owner-only, as everything below it: it holds the client token and the lock of each access key.
    if (!jx::core::File::makeDirectories(appDirectory, kPrivateDirectory) ||
        !jx::core::File::isDirectory(appDirectory)) {
        m_errorText = String("Can not create dir: ") + appDirectory;
        log->error(String("[SDK] Can not create dir: ") + appDirectory);
        return false;
    }
    auto wrapper = std::make_unique<ThreadedTunnelWrapper>(log, g_embeddedConfig, appDirectory, accessKey,
                                                           String(), clientVersion(), fastTick);
    if (wrapper->opened()) {
        m_wrapper = std::move(wrapper);
        log->info("[SDK] opened");
        return true;
    }
    m_errorText = wrapper->errorText();
    wrapper.reset();  // joins the worker
    log->info(String("[SDK] Failed to open: ") + jx::util::peerText(m_errorText));
    return false;
}

void WrapperService::networkChanged() {
    if (m_wrapper)
        m_wrapper->networkChanged();
}

void WrapperService::close() {
    m_errorText = "";
    if (!m_wrapper)
        return;
    m_wrapper.reset();
    m_context->logRecorder()->info("[SDK] closed");
}

}  // namespace tunnel
