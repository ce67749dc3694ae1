#pragma once

#include <string>
#include <utility>
#include <vector>

#include "jx/core/StreamBuffer.h"
#include "jx/web/Http.h"

namespace jx::web::test {

// Headers as plain (name, value) pairs in dictionary order, for readable comparisons.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline HeaderList items(const Http::Headers& headers) {
    HeaderList out;
    for (const auto& item : headers)
        out.emplace_back(item.first.utf8(), item.second.utf8());
    return out;
}

inline Http::Headers headersOf(const HeaderList& list) {
    Http::Headers headers;
    for (const auto& item : list)
        headers.set(item.first.c_str(), item.second.c_str());
    return headers;
}

// The unconsumed bytes of a buffer.
inline std::string contents(const jx::core::StreamBuffer& sb) {
    return std::string(reinterpret_cast<const char*>(sb.data()), sb.available());
}

inline bool put(jx::core::StreamBuffer& sb, const std::string& bytes) {
    return sb.write(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace jx::web::test
