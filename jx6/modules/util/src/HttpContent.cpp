/*
 * Turns a dictionary of fields into a request body: the query text built from it, as UTF-8 bytes.
 */
#include "jx/util/HttpContent.h"

#include "jx/net/URL.h"

namespace jx::util {

HttpContent HttpContent::form(const jx::core::Dictionary<jx::core::String>& fields) {
    return HttpContent("application/x-www-form-urlencoded; charset=UTF-8",
                       jx::core::toUtf8(jx::net::URL::buildQuery(fields)));
}

}  // namespace jx::util
