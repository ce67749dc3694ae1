#pragma once

#include "jx/core/String.h"

namespace tunnel::platform {

// Where the host platform lets the application keep files. The session puts its storage in
// "<documents>/Protect" and its debug logs in "<temporary>/.debug" (service/SessionDirectories.h), asking
// again on every start. Called on the thread that calls protect_start, under the SDK lock.
class IDirectories {
  public:
    virtual ~IDirectories() = default;
    // The application's own documents directory: kept across runs, private to the application.
    virtual jx::core::String documentsDirectory() const = 0;
    // A temporary directory of the application's own; never a place other users share.
    virtual jx::core::String temporaryDirectory() const = 0;
};

}  // namespace tunnel::platform
