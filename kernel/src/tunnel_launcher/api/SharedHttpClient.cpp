#include "tunnel_launcher/api/SharedHttpClient.h"

#include "jx/core/LockGuard.h"

namespace tunnel {

bool SharedHttpClient::request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response,
                               bool https, int timeoutMs) {
    if (m_inner == nullptr)
        return false;
    jx::core::LockGuard guard(m_lock);
    return m_inner->request(request, response, https, timeoutMs);
}

void SharedHttpClient::stop() {
    if (m_inner != nullptr)
        m_inner->stop();
}

}  // namespace tunnel
