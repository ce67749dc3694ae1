#pragma once

#include "jx/core/Any.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"
#include "jx/net/URL.h"
#include "jx/util/RpcException.h"
#include "jx/util/WebClient.h"

namespace jx::util {

// One JSON-RPC 2.0 call posted through a web client to a fixed URL. Every failure throws: an
// RpcException (or subclass) for an error answer, a jx::core::Exception for anything else.
class JsonRpcClient {
  public:
    JsonRpcClient(WebClient* web, const jx::net::URL& url) : m_web(web), m_url(url) {}
    virtual ~JsonRpcClient() = default;

    // The answer's "result"; an empty Any when it was null.
    jx::core::Any call(const jx::core::String& method, const jx::core::Dictionary<jx::core::Any>& params);

  private:
    WebClient* m_web;  // not owned
    jx::net::URL m_url;
};

}  // namespace jx::util
