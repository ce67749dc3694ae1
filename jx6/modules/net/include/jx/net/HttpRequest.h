#pragma once

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"

namespace jx::net {

// One HTTP request as the synchronous clients pass it along. Headers are ordered by name; a header
// with several values holds them joined by "\r\n".
class HttpRequest {
  public:
    virtual ~HttpRequest() = default;

    jx::core::String method;
    jx::core::String target;
    jx::core::String version;
    jx::core::Dictionary<jx::core::String> headers;
    jx::core::Binary body;
};

}  // namespace jx::net
