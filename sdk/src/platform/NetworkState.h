#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace tunnel::platform {

// What the kernel has told of the device's network: its usable addresses, its default routes (main
// table) and which interfaces are up and running. Fed with batches of routing notices, it says whether
// one of them changed the network in a way that may bring it back: an address that was not there
// before, a default route that is new or now leads elsewhere, an interface that came up and runs. A
// notice that only repeats what is known (a DHCP renewal or a router advertisement re-announcing an
// address or route with new lifetimes) changes nothing, nor do removals, which are only forgotten so
// that a later return counts. One thread at a time (the network monitor's).
class NetworkState {
  public:
    // Takes what the kernel holds now as known, asked on a netlink socket of its own (in the network
    // namespace of the calling thread). False when the kernel could not be asked.
    bool learnCurrent();
    void clear();

    // Applies a batch of notices as read from a routing socket; true when one changed the network as
    // above. Every notice of the batch is applied.
    bool apply(const uint8_t* data, size_t length);

  private:
    bool _applyOne(uint16_t type, const void* payload, size_t length);

    std::set<std::string> m_addresses;            // family, interface, prefix length, address
    std::map<std::string, std::string> m_routes;  // family, table, priority, tos -> where it leads
    std::map<int, bool> m_interfaces;             // index -> up and running
};

}  // namespace tunnel::platform
