#pragma once

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"

namespace jx::net {

// URL text split into its five parts. The host is the authority exactly as written, port included.
class URL {
  public:
    URL() = default;
    // Splits "scheme://host/path?query#fragment"; every part may be missing.
    explicit URL(const jx::core::String& text);
    virtual ~URL() = default;
    URL(const URL&) = default;
    URL& operator=(const URL&) = default;

    const jx::core::String& scheme() const { return m_scheme; }
    const jx::core::String& host() const { return m_host; }
    const jx::core::String& path() const { return m_path; }
    const jx::core::String& query() const { return m_query; }
    const jx::core::String& fragment() const { return m_fragment; }
    void setScheme(const jx::core::String& v) { m_scheme = v; }
    void setHost(const jx::core::String& v) { m_host = v; }
    void setPath(const jx::core::String& v) { m_path = v; }
    void setQuery(const jx::core::String& v) { m_query = v; }
    void setFragment(const jx::core::String& v) { m_fragment = v; }

    // The selected parts that are not empty: scheme "://", host, path, "?" query, "#" fragment.
    jx::core::String toString(bool scheme = true, bool host = true, bool path = true, bool query = true,
                              bool fragment = true) const;

    // Percent-encoding: A-Z a-z 0-9 ! ' ( ) * - . _ ~ stay, every other byte becomes %XX (upper case).
    static jx::core::String encode(const jx::core::Binary& bytes);
    // key=value pairs in key order, both encoded from UTF-8, joined with "&".
    static jx::core::String buildQuery(const jx::core::Dictionary<jx::core::String>& fields);

    friend bool operator==(const URL& a, const URL& b) {
        return a.m_scheme == b.m_scheme && a.m_host == b.m_host && a.m_path == b.m_path &&
               a.m_query == b.m_query && a.m_fragment == b.m_fragment;
    }

  private:
    jx::core::String m_scheme;
    jx::core::String m_host;
    jx::core::String m_path;
    jx::core::String m_query;
    jx::core::String m_fragment;
};

}  // namespace jx::net
