#pragma once

#include "jx/core/Array.h"
#include "jx/core/String.h"

namespace jx::util {

struct Cookie {
    jx::core::String domain;
    jx::core::String path;
    jx::core::String name;
    jx::core::String value;

    // One Set-Cookie line: name and value, and the "domain" and "path" attributes; others are ignored.
    static Cookie parse(const jx::core::String& line);
};

// Cookies in insertion order. Matching is by domain only; the path is kept but never compared.
class CookieJar {
  public:
    CookieJar() = default;
    // Lines separated by "\r\n", each read like a Set-Cookie line and appended.
    explicit CookieJar(const jx::core::String& text);
    virtual ~CookieJar() = default;

    // name=value; domain=...; path=... per cookie, each followed by "\r\n".
    jx::core::String toText() const;
    // Replaces the first cookie with the same domain and name, or appends.
    void set(const Cookie& cookie);
    void setAll(const jx::core::Array<Cookie>& cookies);
    jx::core::Array<Cookie> matching(const jx::core::String& host) const;
    // The value of the first matching cookie of that name; empty when none.
    jx::core::String get(const jx::core::String& host, const jx::core::String& name) const;

    // Case-insensitive; leading "." and "*." ignored on both; equal, or host ends with "." + domain.
    static bool domainMatches(const jx::core::String& host, const jx::core::String& domain);

  private:
    jx::core::Array<Cookie> m_cookies;
};

}  // namespace jx::util
