/*
 * Reads pieces of a character buffer from front to back, with m_position as the only state that
 * moves. The readUntil forms search from there and pass two positions to take: where the piece
 * ends and where the next read starts. The buffer is borrowed, so it must outlive the scanner.
 */
#include "jx/core/StringScanner.h"

#include <algorithm>

namespace jx::core {

// m_length is computed from m_data, so m_data must be declared first in the class.
StringScanner::StringScanner(const String::Char* data, int length)
    : m_data(data && length > 0 ? data : nullptr), m_length(m_data ? length : 0) {}

String StringScanner::take(int end, int next) {
    String out(m_data + m_position, end - m_position);
    m_position = next;
    return out;
}

// With keepDelimiter the position stays on the delimiter, so repeating the call returns an empty
// piece without advancing. Otherwise "a,b" read with "," gives "a" and moves to position 2.
String StringScanner::readUntil(const String& delimiter, bool keepDelimiter) {
    if (atEnd())
        return String();
    const String::Char* begin = m_data + m_position;
    const String::Char* end = m_data + m_length;
    // std::search would match an empty delimiter at once and never advance, so an empty one means
    // reading to the end.
    const String::Char* hit =
        delimiter.isEmpty() ? end
                            : std::search(begin, end, delimiter.data(), delimiter.data() + delimiter.count());
    if (hit == end)
        return take(m_length, m_length);
    const int at = static_cast<int>(hit - m_data);
    return take(at, keepDelimiter ? at : at + delimiter.count());
}

String StringScanner::readUntil(String::Char delimiter, bool keepDelimiter) {
    if (atEnd())
        return String();
    const String::Char* end = m_data + m_length;
    const String::Char* hit = std::find(m_data + m_position, end, delimiter);
    if (hit == end)
        return take(m_length, m_length);
    const int at = static_cast<int>(hit - m_data);
    return take(at, keepDelimiter ? at : at + 1);
}

String StringScanner::readUntilAny(const Set<char32_t>& set, bool keepDelimiter, String::Char* found) {
    if (found)
        *found = 0;
    if (atEnd())
        return String();
    for (int i = m_position; i < m_length; ++i) {
        if (!set.contains(m_data[i]))
            continue;
        if (found)
            *found = m_data[i];
        return take(i, keepDelimiter ? i : i + 1);
    }
    return take(m_length, m_length);
}

String StringScanner::rest() const {
    if (atEnd())
        return String();
    return String(m_data + m_position, m_length - m_position);
}

}  // namespace jx::core
