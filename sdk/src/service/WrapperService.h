#pragma once

#include <memory>

#include "jx/core/String.h"
#include "service/IContext.h"

namespace tunnel {

class ThreadedTunnelWrapper;

// Opens and closes the threaded tunnel wrapper for the session. SDK thread, under the SDK lock.
class WrapperService {
  public:
    // context is borrowed, must not be null, and outlives the service.
    explicit WrapperService(IContext* context);
    virtual ~WrapperService();
    WrapperService(const WrapperService&) = delete;
    WrapperService& operator=(const WrapperService&) = delete;

    // Blocks until the wrapper's worker has reported its start-up result.
    bool open(const jx::core::String& appDirectory, const jx::core::String& accessKey, bool fastTick);
    void close();
    // Passed to the worker, which acts on it after its current cycle; nothing while closed.
    void networkChanged();
    const jx::core::String& errorText() const { return m_errorText; }

    // "ios-sdk-4.0.4": the service and its nodes expect this text on every platform.
    static jx::core::String clientVersion();

  private:
    IContext* m_context;                               // not owned
    std::unique_ptr<ThreadedTunnelWrapper> m_wrapper;  // null while closed
    jx::core::String m_errorText;
};

}  // namespace tunnel
