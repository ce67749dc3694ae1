#pragma once

#include "jx/net/HttpRequest.h"
#include "jx/net/HttpResponse.h"

namespace jx::util {

// Sends one HTTP request and waits for its answer. The seam behind which a transport (plain,
// enciphered, serialised, probing) sits under the web client.
class IHttpAccess {
  public:
    // True when a response was received and, if response is given, stored in it. On false, response
    // holds what is known (status -1 and a reason when nothing arrived).
    virtual bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                         int timeoutMs) = 0;
    // For shutting down: the request under way ends at once as failed, and later ones fail without
    // being sent. Any thread, also while another thread waits in request(). Accesses that answer at
    // once need not do anything.
    virtual void stop() {}
    virtual ~IHttpAccess() = default;
};

}  // namespace jx::util
