#include "service/Application.h"

using jx::core::Any;
using jx::core::Dictionary;
using jx::core::String;

namespace tunnel {

Application::Application(std::unique_ptr<jx::util::ILogRecorder> recorder, const String& appDirectory,
                         const Dictionary<Any>& config)
    : m_recorder(std::move(recorder)),
      m_safeRecorder(m_recorder.get()),
      m_appDirectory(appDirectory),
      m_config(config),
      m_wrapperService(this) {}

Application::~Application() {
    m_errorText = "";
    m_wrapperService.close();
}

bool Application::open() {
    m_errorText = "";
    const String accessKey = m_config["access_key"].toString();
    const bool fastTick = m_config["fast_tick_enabled"].toBool();
    const bool opened = m_wrapperService.open(m_appDirectory, accessKey, fastTick);
    // Copied only on failure, so the text stays empty after a successful open.
    if (!opened)
        m_errorText = m_wrapperService.errorText();
    return opened;
}

void Application::close() {
    m_errorText = "";
    m_wrapperService.close();
}

}  // namespace tunnel
