#include "service/SdkSession.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

#include "jx/core/Json.h"
#include "jx/core/LockGuard.h"
#include "protect.h"
#include "service/Application.h"
#include "service/DebugLogRecorder.h"
#include "service/ProtectLifecycle.h"
#include "service/SessionDirectories.h"

using jx::core::Any;
using jx::core::Dictionary;
using jx::core::String;

namespace tunnel::session {

namespace {

// The session state; every field is guarded by sdkLock().
struct SdkSession {
    std::unique_ptr<Application> application;  // null when no session runs
    bool started = false;                      // survives a background teardown
    bool keepOnBackground = false;
    String savedDebugDir;
    String savedAppDir;
    String savedConfigText;
    String lastError;
};

// This process's lock and session state, made at library load, before any entry point can run; the
// session goes first at exit, closing what still runs. A child made by fork() replaces both.
std::unique_ptr<jx::core::CriticalSection> g_sdkLock = std::make_unique<jx::core::CriticalSection>();
std::unique_ptr<SdkSession> g_session = std::make_unique<SdkSession>();

const char* const kFallbackError = "[SDK] Unexpected failure";

String configTextOf(const char* config) {
    if (!config)
        return String();
    return jx::core::fromUtf8(config, static_cast<int>(std::strlen(config)));
}

// Runs in a child made by fork(), before fork() returns there, with no other thread. Only the thread
// that forked goes on in the child: the session's threads (the wrapper's worker and all below it) run in
// the parent alone, and another thread of the parent may have held the SDK lock, or been changing the
// session, at the moment of the fork. So the child lets go of the inherited session and lock, leaked on
// purpose: never read, closed or destroyed, since closing would join threads that do not exist here and
// wait for ever, and a lock or condition a vanished thread held cannot be taken or destroyed. The child
// goes on Idle with a fresh lock: its protect_stop finds nothing to stop, its protect_start starts a
// session of its own, and its exit() takes down only what it made itself. The forwards' ports were let
// go by the sockets' own fork handler.
void abandonInheritedSession() {
    (void)g_sdkLock.release();
    g_sdkLock = std::make_unique<jx::core::CriticalSection>();
    (void)g_session.release();
    g_session = std::make_unique<SdkSession>();
    ProtectLifecycle::abandonInherited();
}

// At library load, before a session can exist. No prepare handler: waiting in it for the lock would hold
// up the host's fork() for as long as a protect_start runs.
const bool g_forkHandlerInstalled = ::pthread_atfork(nullptr, nullptr, abandonInheritedSession) == 0;

}  // namespace

jx::core::CriticalSection& sdkLock() {
    return *g_sdkLock;
}

void setLastError(const String& text) {
    g_session->lastError = text;
}

bool started() {
    return g_session->started;
}
bool keepOnBackground() {
    return g_session->keepOnBackground;
}
bool hasApplication() {
    return g_session->application != nullptr;
}

int startSession(const String& debugDir, const String& appDir, const String& configText) {
    if (g_session->application) {
        setLastError("[SDK] Already started");
        return PROTECT_ERR_ALREADY_STARTED;
    }
    Dictionary<Any> config;
    if (!jx::core::fromJson(configText, config)) {
        setLastError("[SDK] Invalid config JSON");
        return PROTECT_ERR_INVALID_CONFIG;
    }
    g_session->keepOnBackground =
        config.contains("lifecycle_keep_enabled") && config["lifecycle_keep_enabled"].toBool();
    const bool logEnabled = config["log_enabled"].toBool();

    // Never fails: without a usable debug directory the session runs without file logs.
    std::unique_ptr<DebugLogRecorder> recorder =
        DebugLogRecorder::create(debugDir, logEnabled ? DebugLogRecorder::File : DebugLogRecorder::Silent);
    g_session->application = std::make_unique<Application>(std::move(recorder), appDir, config);
    if (!g_session->application->open()) {
        setLastError(g_session->application->errorText());
        g_session->application.reset();
        return PROTECT_ERR_START_FAILED;
    }
    g_session->savedDebugDir = debugDir;
    g_session->savedAppDir = appDir;
    g_session->savedConfigText = configText;
    return PROTECT_OK;
}

int networkChanged() {
    if (g_session->application)
        g_session->application->networkChanged();
    return 0;
}

int teardownSession() {
    if (g_session->application) {
        g_session->application->close();
        g_session->application.reset();
    }
    return 0;
}

int rebuildSession() {
    if (!g_session->started || g_session->savedConfigText.isEmpty())
        return 0;
    teardownSession();
    return startSession(g_session->savedDebugDir, g_session->savedAppDir, g_session->savedConfigText);
}

int guarded(const std::function<int()>& operation) {
    try {
        return operation();
    } catch (...) {
        // Nothing may cross the C boundary or reach the posting thread; a session half made is dropped.
        g_session->application.reset();
        setLastError(kFallbackError);
        return PROTECT_ERR_START_FAILED;
    }
}

int start(const char* config) {
    jx::core::LockGuard guard(sdkLock());
    return guarded([config] {
        setLastError("");
        const String debugDir = debugDirectory();
        const String appDir = appDirectory();
        const int code = startSession(debugDir, appDir, configTextOf(config));
        if (code == PROTECT_OK) {
            g_session->started = true;
            ProtectLifecycle::shared().install();
        }
        return code;
    });
}

int stop() {
    jx::core::LockGuard guard(sdkLock());
    guarded([] {
        setLastError("");
        g_session->started = false;
        g_session->savedConfigText.clear();
        ProtectLifecycle::shared().uninstall();
        return teardownSession();
    });
    return 0;
}

const char* error() {
    // One copy per calling thread: the text handed out stays valid until the same thread asks again,
    // whichever other threads ask meanwhile.
    thread_local std::string t_errorText;
    jx::core::LockGuard guard(sdkLock());
    try {
        t_errorText = g_session->lastError.utf8();
        return t_errorText.c_str();
    } catch (...) {
        return "";
    }
}

}  // namespace tunnel::session
