#pragma once

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"

namespace jx::util {

// The body of a request with its content type.
class HttpContent {
  public:
    HttpContent() = default;
    HttpContent(jx::core::String type, jx::core::Binary body)
        : m_type(std::move(type)), m_body(std::move(body)) {}
    // Form content: "application/x-www-form-urlencoded; charset=UTF-8" with the fields as a query string.
    static HttpContent form(const jx::core::Dictionary<jx::core::String>& fields);

    const jx::core::String& type() const { return m_type; }
    const jx::core::Binary& body() const { return m_body; }

  private:
    jx::core::String m_type;
    jx::core::Binary m_body;
};

}  // namespace jx::util
