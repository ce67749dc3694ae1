/*
 * Stores nodes in an owning list and a parallel list of plain pointers, after comparing the
 * address with every node present.
 */
#include "node/NodeManager.h"

namespace tunnel {

Node* NodeManager::add(const jx::net::SocketAddress& address, const jx::core::String& type) {
    for (const Node* node : m_view) {
        if (node->address() == address)
            return nullptr;
    }
    m_nodes.push_back(std::make_unique<Node>(address, type));
    m_view.push_back(m_nodes.back().get());
    return m_view.back();
}

}  // namespace tunnel
