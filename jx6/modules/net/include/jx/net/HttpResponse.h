#pragma once

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"

namespace jx::net {

// One HTTP response as the synchronous clients pass it along; status -1 until a response arrived.
class HttpResponse {
  public:
    virtual ~HttpResponse() = default;

    jx::core::String version;
    int status = -1;
    jx::core::String reason;
    jx::core::Dictionary<jx::core::String> headers;
    jx::core::Binary body;
};

}  // namespace jx::net
