/*
 * Splits URL text into scheme, host, path, query and fragment, joins chosen parts back into text,
 * and percent-encodes bytes for queries. The constructor drives one Scanner from left to right,
 * and the character that ended each piece decides which part is read next. Parts are stored as
 * they came in, without decoding.
 */
#include "jx/net/URL.h"

namespace jx::net {

namespace {

using jx::core::String;

// Reads text from a position up to one of the stop characters, consuming the stop character.
class Scanner {
  public:
    explicit Scanner(const String& text, int position = 0) : m_text(text), m_pos(position) {}

    // The characters before the first stop character (or the end); stop() tells which one ended it.
    String readUntil(const char32_t* stops) {
        const int start = m_pos;
        // Cleared on every call, so reaching the end leaves stop() at 0 and the constructor reads
        // no further part.
        m_stop = 0;
        while (m_pos < m_text.count()) {
            const char32_t c = m_text.str()[static_cast<size_t>(m_pos)];
            for (const char32_t* s = stops; *s != 0; ++s) {
                if (c == *s) {
                    m_stop = c;
                    ++m_pos;
                    return String(m_text, start, m_pos - 1 - start);
                }
            }
            ++m_pos;
        }
        return String(m_text, start, m_pos - start);
    }
    String rest() {
        const int start = m_pos;
        m_pos = m_text.count();
        return String(m_text, start, m_pos - start);
    }
    char32_t stop() const { return m_stop; }

  private:
    // Held by reference: the scanned text must outlive the scanner.
    const String& m_text;
    int m_pos;
    char32_t m_stop = 0;
};

bool isUnreserved(uint8_t b) {
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))
        return true;
    switch (b) {
        case '!':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '-':
        case '.':
        case '_':
        case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

URL::URL(const String& text) {
    int start = 0;
    const int marker = text.indexOf(String("://"));
    if (marker >= 0) {
        const String before(text, 0, marker);
        if (!before.contains(U'/') && !before.contains(U'?') && !before.contains(U'#')) {
            m_scheme = before;
            start = marker + 3;
        }
    }
    Scanner scanner(text, start);
    m_host = scanner.readUntil(U"/?#");
    if (scanner.stop() == U'/')
        m_path = String("/") + scanner.readUntil(U"?#");
    if (scanner.stop() == U'?')
        m_query = scanner.readUntil(U"#");
    if (scanner.stop() == U'#')
        m_fragment = scanner.rest();
}

String URL::toString(bool scheme, bool host, bool path, bool query, bool fragment) const {
    String out;
    if (scheme && !m_scheme.isEmpty())
        out += m_scheme + "://";
    if (host && !m_host.isEmpty())
        out += m_host;
    if (path && !m_path.isEmpty())
        out += m_path;
    // The '?' is not part of the stored query, so an empty query prints without one: "h/p?" comes
    // back as "h/p".
    if (query && !m_query.isEmpty())
        out += String("?") + m_query;
    if (fragment && !m_fragment.isEmpty())
        out += String("#") + m_fragment;
    return out;
}

String URL::encode(const jx::core::Binary& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::u32string out;
    out.reserve(static_cast<size_t>(bytes.length()) * 3);
    for (const uint8_t b : bytes.bytes()) {
        if (isUnreserved(b)) {
            out.push_back(b);
        } else {
            out.push_back(U'%');
            // High four bits first: a space, 0x20, becomes %20.
            out.push_back(static_cast<char32_t>(kHex[b >> 4]));
            out.push_back(static_cast<char32_t>(kHex[b & 0x0F]));
        }
    }
    return String(std::move(out));
}

// Names and values are escaped before joining, so the field "a b" with value "1&2" gives
// a%20b=1%262. No fields give an empty string.
String URL::buildQuery(const jx::core::Dictionary<String>& fields) {
    String out;
    bool first = true;
    for (const auto& entry : fields) {
        if (!first)
            out += U'&';
        first = false;
        out += encode(jx::core::toUtf8(entry.first));
        out += U'=';
        out += encode(jx::core::toUtf8(entry.second));
    }
    return out;
}

}  // namespace jx::net
