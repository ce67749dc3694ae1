/*
 * Cuts a byte buffer into pieces from a moving position. The scanner keeps only a pointer, so the
 * buffer must outlive it, but the pieces returned are copies.
 */
#include "jx/core/BinaryScanner.h"

#include <algorithm>

namespace jx::core {

BinaryScanner::BinaryScanner(const uint8_t* data, int length)
    : m_data(data && length > 0 ? data : nullptr), m_length(m_data ? length : 0) {}

// The result excludes the delimiter in both modes. On "a,b" it returns "a" and moves to 2, or to 1
// with keepDelimiter, where the same call would then return nothing and stay put. A missing or
// empty delimiter yields all that remains.
Binary BinaryScanner::readUntil(const Binary& delimiter, bool keepDelimiter) {
    if (atEnd())
        return Binary();
    const uint8_t* begin = m_data + m_position;
    const uint8_t* end = m_data + m_length;
    const uint8_t* hit = delimiter.isEmpty() ? end
                                             : std::search(begin, end, delimiter.data(),
                                                           delimiter.data() + delimiter.length());
    const int at = static_cast<int>(hit - m_data);
    Binary out(begin, at - m_position);
    if (hit == end) {
        m_position = m_length;
    } else {
        m_position = keepDelimiter ? at : at + delimiter.length();
    }
    return out;
}

Binary BinaryScanner::rest() const {
    if (atEnd())
        return Binary();
    return Binary(m_data + m_position, m_length - m_position);
}

}  // namespace jx::core
