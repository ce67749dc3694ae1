#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "tunnel_client/node/Node.h"

namespace tunnel {

// The nodes of one tunnel client, in the order they were added, at most one per address. Owns them;
// nodes are never removed, so the pointers it hands out live as long as the manager. Selector thread only.
class NodeManager {
  public:
    NodeManager() = default;
    virtual ~NodeManager() = default;
    NodeManager(const NodeManager&) = delete;
    NodeManager& operator=(const NodeManager&) = delete;

    // Null when a node with that address exists.
    Node* add(const jx::net::SocketAddress& address, const jx::core::String& type);
    const std::vector<Node*>& nodes() const { return m_view; }

  private:
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::vector<Node*> m_view;  // the same nodes, borrowed
    // Address and port of every node: a list of thousands is checked for repeats in linear time.
    std::unordered_set<uint64_t> m_addresses;
};

}  // namespace tunnel
