#include "tunnel_launcher/api/ApiAccess.h"

namespace tunnel {

ApiAccess::ApiAccess(const jx::net::URL& apiUrl,
                     const jx::core::Array<jx::core::Array<jx::core::String>>& hostGroups,
                     const jx::core::String& cipherChain, jx::util::ILogRecorder* log,
                     const jx::core::String& trustAnchorFile)
    : m_url(apiUrl),
      m_hostGroups(hostGroups),
      m_cipherChain(cipherChain),
      m_http(m_url, m_hostGroups, m_cipherChain, log, kKeepAliveMs, trustAnchorFile),
      m_encrypted(&m_http, m_cipherChain),
      m_shared(&m_encrypted) {}

}  // namespace tunnel
