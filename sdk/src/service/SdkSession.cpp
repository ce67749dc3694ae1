#include "service/SdkSession.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jx/core/Json.h"
#include "jx/core/LockGuard.h"
#include "protect.h"
#include "service/Application.h"
#include "service/DebugLogRecorder.h"
#include "service/Platform.h"
#include "service/ProtectLifecycle.h"

using jx::core::Any;
using jx::core::Dictionary;
using jx::core::String;

namespace tunnel::session {

namespace {

// The session state; every field is guarded by sdkLock().
struct SdkSession {
    std::unique_ptr<Application> application;  // null when no session runs
    pid_t owner = 0;                           // the process that made the application
    // Sessions inherited through fork(): their threads ran only in the parent, so they are never
    // closed, only kept reachable.
    std::vector<Application*> inherited;
    bool started = false;  // survives a background teardown
    bool keepOnBackground = false;
    String savedDebugDir;
    String savedAppDir;
    String savedConfigText;
    String lastError;
};

SdkSession g_session;
// Created at library load, before any entry point can run.
jx::core::CriticalSection g_sdkLock;

const char* const kFallbackError = "[SDK] Unexpected failure";

String configTextOf(const char* config) {
    if (!config)
        return String();
    return jx::core::fromUtf8(config, static_cast<int>(std::strlen(config)));
}

// In a child made by fork() the session is the parent's copy: closing it would join threads that do
// not exist here (and wait forever). It is set aside untouched; the forwards' ports were already let
// go when the child was made.
void setAsideInherited() {
    if (g_session.application && g_session.owner != ::getpid())
        g_session.inherited.push_back(g_session.application.release());
}

}  // namespace

jx::core::CriticalSection& sdkLock() {
    return g_sdkLock;
}

void setLastError(const String& text) {
    g_session.lastError = text;
}

bool started() {
    return g_session.started;
}
bool keepOnBackground() {
    return g_session.keepOnBackground;
}
bool hasApplication() {
    return g_session.application != nullptr;
}

int startSession(const String& debugDir, const String& appDir, const String& configText) {
    setAsideInherited();
    if (g_session.application) {
        setLastError("[SDK] Already started");
        return PROTECT_ERR_ALREADY_STARTED;
    }
    Dictionary<Any> config;
    if (!jx::core::fromJson(configText, config)) {
        setLastError("[SDK] Invalid config JSON");
        return PROTECT_ERR_INVALID_CONFIG;
    }
    g_session.keepOnBackground =
        config.contains("lifecycle_keep_enabled") && config["lifecycle_keep_enabled"].toBool();
    const bool logEnabled = config["log_enabled"].toBool();

    // Never fails: without a usable debug directory the session runs without file logs.
    std::unique_ptr<DebugLogRecorder> recorder =
        DebugLogRecorder::create(debugDir, logEnabled ? DebugLogRecorder::File : DebugLogRecorder::Silent);
    g_session.application = std::make_unique<Application>(std::move(recorder), appDir, config);
    g_session.owner = ::getpid();
    if (!g_session.application->open()) {
        setLastError(g_session.application->errorText());
        g_session.application.reset();
        return PROTECT_ERR_START_FAILED;
    }
    g_session.savedDebugDir = debugDir;
    g_session.savedAppDir = appDir;
    g_session.savedConfigText = configText;
    return PROTECT_OK;
}

int networkChanged() {
    if (g_session.application)
        g_session.application->networkChanged();
    return 0;
}

int teardownSession() {
    setAsideInherited();
    if (g_session.application) {
        g_session.application->close();
        g_session.application.reset();
    }
    return 0;
}

int rebuildSession() {
    if (!g_session.started || g_session.savedConfigText.isEmpty())
        return 0;
    teardownSession();
    return startSession(g_session.savedDebugDir, g_session.savedAppDir, g_session.savedConfigText);
}

int guarded(const std::function<int()>& operation) {
    try {
        return operation();
    } catch (...) {
        // Nothing may cross the C boundary or reach the posting thread; a session half made is dropped.
        g_session.application.reset();
        setLastError(kFallbackError);
        return PROTECT_ERR_START_FAILED;
    }
}

int start(const char* config) {
    jx::core::LockGuard guard(g_sdkLock);
    return guarded([config] {
        setLastError("");
        const String debugDir = debugDirectory();
        const String appDir = appDirectory();
        const int code = startSession(debugDir, appDir, configTextOf(config));
        if (code == PROTECT_OK) {
            g_session.started = true;
            ProtectLifecycle::shared().install();
        }
        return code;
    });
}

int stop() {
    jx::core::LockGuard guard(g_sdkLock);
    guarded([] {
        setLastError("");
        g_session.started = false;
        g_session.savedConfigText.clear();
        ProtectLifecycle::shared().uninstall();
        return teardownSession();
    });
    return 0;
}

const char* error() {
    // One copy per calling thread: the text handed out stays valid until the same thread asks again,
    // whichever other threads ask meanwhile.
    thread_local std::string t_errorText;
    jx::core::LockGuard guard(g_sdkLock);
    try {
        t_errorText = g_session.lastError.utf8();
        return t_errorText.c_str();
    } catch (...) {
        return "";
    }
}

}  // namespace tunnel::session
