#pragma once

#include <functional>

#include "jx/core/String.h"
#include "jx/web/Http.h"

namespace jx::web {

// Sends one HTTP request to a host and answers with its response, asynchronously. Implementations
// call the callback exactly once, with the response or with the failed response (status -1, empty
// body), never inside request() itself.
class IHttpAccess {
  public:
    virtual ~IHttpAccess() = default;
    // hostPort: a host name with an optional ":" and port. timeoutMs < 0: no overall deadline.
    virtual void request(const jx::core::String& hostPort, bool https, const Http::Request& request,
                         const std::function<void(Http::Response&)>& callback, int timeoutMs) = 0;
};

}  // namespace jx::web
