#include "tunnel_client/service/TunnelLog.h"

namespace tunnel {

TunnelLog::TunnelLog(jx::util::ILogRecorder* inner, jx::net::IpAddress clientAddress)
    : m_inner(inner), m_clientAddress(clientAddress) {}

jx::core::String TunnelLog::_prefixed(const jx::core::String& line) const {
    return jx::core::String("[Client] [") + m_clientAddress.toString() + "] " + line;
}

void TunnelLog::info(const jx::core::String& line) {
    // Testing first means no prefix is built for a dropped line.
    if (m_inner)
        m_inner->info(_prefixed(line));
}

void TunnelLog::warn(const jx::core::String& line) {
    if (m_inner)
        m_inner->warn(_prefixed(line));
}

void TunnelLog::error(const jx::core::String& line) {
    if (m_inner)
        m_inner->error(_prefixed(line));
}

void TunnelLog::console(const jx::core::String& line) {
    if (m_inner)
        m_inner->console(line);
}

}  // namespace tunnel
