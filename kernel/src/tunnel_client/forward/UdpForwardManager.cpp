#include "forward/UdpForwardManager.h"

#include "forward/UdpForward.h"
#include "jx/core/Assert.h"
#include "jx/net/SocketAddress.h"

namespace tunnel {

UdpForwardManager::UdpForwardManager(jx::net::SocketEventSelector* selector, ForwardTunnel* tunnel,
                                     jx::net::IpAddress clientAddress, const jx::core::String& keyText)
    : m_selector(selector), m_tunnel(tunnel), m_clientAddress(clientAddress), m_keyText(keyText) {
    JX_ASSERT(m_selector, "kernel/src/tunnel_client/forward/UdpForwardManager");
    JX_ASSERT(m_tunnel, "kernel/src/tunnel_client/forward/UdpForwardManager");
}

UdpForwardManager::~UdpForwardManager() {
    while (!m_forwards.empty())
        m_forwards.pop_back();
}

UdpForward* UdpForwardManager::add(int port) {
    if (port < 0 || port > 65535)
        return nullptr;
    for (const auto& forward : m_forwards) {
        if (port != 0 && forward->port() == port)
            return nullptr;
    }
    auto forward = std::make_unique<UdpForward>(
        m_selector, m_tunnel, jx::net::SocketAddress(m_clientAddress, static_cast<uint16_t>(port)),
        m_keyText);
    if (!forward->isValid())
        return nullptr;
    m_forwards.push_back(std::move(forward));
    return m_forwards.back().get();
}

void UdpForwardManager::deliver(const packet::View& packet) {
    for (const auto& forward : m_forwards)
        forward->deliver(packet);
}

void UdpForwardManager::closeAll() {
    for (const auto& forward : m_forwards)
        forward->closeAll();
}

void UdpForwardManager::resumeBlocked() {
    for (const auto& forward : m_forwards)
        forward->resumeBlocked();
}

}  // namespace tunnel
