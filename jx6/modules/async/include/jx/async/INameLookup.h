#pragma once

#include <functional>

#include "jx/core/Array.h"
#include "jx/core/String.h"
#include "jx/net/IpAddress.h"

namespace jx::async {

// Turns a host name into the addresses to try, in order, without blocking the reactor thread.
// Every implementation calls the callback exactly once, on the reactor thread and never inside
// lookup() itself; an empty array means the name has no usable address.
class INameLookup {
  public:
    virtual ~INameLookup() = default;
    virtual void lookup(const jx::core::String& host,
                        const std::function<void(const jx::core::Array<jx::net::IpAddress>&)>& callback) = 0;
};

}  // namespace jx::async
