#pragma once

#include <memory>

#include "jx/core/Any.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"
#include "jx/util/ThreadSafeLogRecorder.h"
#include "service/IContext.h"
#include "service/WrapperService.h"

namespace tunnel {

// The session object: owns the log recorder and the wrapper service, keeps the application directory
// and a copy of the start configuration. SDK thread, under the SDK lock.
class Application : public IContext {
  public:
    Application(std::unique_ptr<jx::util::ILogRecorder> recorder, const jx::core::String& appDirectory,
                const jx::core::Dictionary<jx::core::Any>& config);
    // Closes the wrapper service (its worker thread has ended when this returns), then the recorder goes.
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    jx::util::ILogRecorder* logRecorder() override { return &m_safeRecorder; }

    // Opens the wrapper service with "access_key" and "fast_tick_enabled" of the configuration.
    bool open();
    void close();
    // The device's network changed; returns at once.
    void networkChanged() { m_wrapperService.networkChanged(); }
    const jx::core::String& errorText() const { return m_errorText; }

  private:
    std::unique_ptr<jx::util::ILogRecorder> m_recorder;
    jx::util::ThreadSafeLogRecorder m_safeRecorder;  // wraps m_recorder; what every service writes to
    jx::core::String m_appDirectory;
    jx::core::Dictionary<jx::core::Any> m_config;
    WrapperService m_wrapperService;
    jx::core::String m_errorText;
};

}  // namespace tunnel
