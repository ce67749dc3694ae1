#pragma once

#include <functional>

#include "jx/async/INameLookup.h"
#include "jx/core/Array.h"
#include "jx/core/Map.h"
#include "jx/core/String.h"
#include "jx/net/IpAddress.h"

namespace jx::async {

class SocketReactor;

// Answers lookups from a fixed table of host names (exact, case-sensitive text) to addresses, through
// the reactor. Owns the table; the reactor is borrowed. Reactor thread only. The owner drives the
// reactor until every answer has been delivered before destroying it.
class StaticNameLookup : public INameLookup {
  public:
    explicit StaticNameLookup(SocketReactor* reactor);
    ~StaticNameLookup() override;
    StaticNameLookup(const StaticNameLookup&) = delete;
    StaticNameLookup& operator=(const StaticNameLookup&) = delete;

    // Inserts or replaces the entry.
    void set(const jx::core::String& host, const jx::core::Array<jx::net::IpAddress>& addresses);
    void remove(const jx::core::String& host);
    void clear();

    // A host without entry is answered with an empty array. Does nothing for an empty callback or
    // without a reactor.
    void lookup(const jx::core::String& host,
                const std::function<void(const jx::core::Array<jx::net::IpAddress>&)>& callback) override;

  private:
    void _postDeliver(const std::function<void(const jx::core::Array<jx::net::IpAddress>&)>& callback,
                      const jx::core::Array<jx::net::IpAddress>& addresses);

    SocketReactor* m_reactor;  // not owned
    jx::core::Map<jx::core::String, jx::core::Array<jx::net::IpAddress>> m_table;
    int m_inflight = 0;  // answers posted and not yet delivered
};

}  // namespace jx::async
