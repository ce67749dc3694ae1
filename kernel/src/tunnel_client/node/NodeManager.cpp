#include "tunnel_client/node/NodeManager.h"

namespace tunnel {

Node* NodeManager::add(const jx::net::SocketAddress& address, const jx::core::String& type) {
    const uint64_t key = (static_cast<uint64_t>(address.address().value()) << 16) | address.port();
    if (!m_addresses.insert(key).second)
        return nullptr;
    m_nodes.push_back(std::make_unique<Node>(address, type));
    m_view.push_back(m_nodes.back().get());
    return m_view.back();
}

}  // namespace tunnel
