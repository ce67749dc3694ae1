#pragma once

#include <functional>

#include "jx/core/CriticalSection.h"
#include "jx/core/String.h"

// The process-wide SDK session behind the exported functions. Every function here except the three
// entry points expects sdkLock() to be held by the caller.
namespace tunnel::session {

// Recursive, so a lifecycle reaction holding it may rebuild the session.
jx::core::CriticalSection& sdkLock();

// Bodies of protect_start, protect_stop and protect_error; each takes the lock and lets no exception out.
int start(const char* config);
int stop();
const char* error();

int startSession(const jx::core::String& debugDir, const jx::core::String& appDir,
                 const jx::core::String& configText);
int teardownSession();
// Starts again from the arguments of the last successful start, while started.
int rebuildSession();
// Tells the running session's tunnel side that the device's network changed; 0.
int networkChanged();
void setLastError(const jx::core::String& text);
// Runs a session operation for a caller that must not throw: anything thrown drops the session
// object, leaves a fallback error text and gives PROTECT_ERR_START_FAILED.
int guarded(const std::function<int()>& operation);

// Read by the lifecycle reactions.
bool started();
bool keepOnBackground();
bool hasApplication();

}  // namespace tunnel::session
