#pragma once

#include "jx/net/HttpRequest.h"
#include "jx/net/HttpResponse.h"
#include "jx/web/Http.h"

namespace tunnel {

// The synchronous seam's records and the asynchronous client's carry the same fields.
inline jx::web::Http::Request toWebRequest(const jx::net::HttpRequest& request) {
    jx::web::Http::Request out;
    out.method = request.method;
    out.target = request.target;
    out.version = request.version;
    out.headers = request.headers;
    out.body = request.body;
    return out;
}

inline void copyWebResponse(const jx::web::Http::Response& response, jx::net::HttpResponse& out) {
    out.version = response.version;
    out.status = response.status;
    out.reason = response.reason;
    out.headers = response.headers;
    out.body = response.body;
}

// The host (and ":" port when given) the request is for, from its Host header.
inline jx::core::String targetHost(const jx::net::HttpRequest& request) {
    return jx::web::Http::header(request.headers, "Host");
}

}  // namespace tunnel
