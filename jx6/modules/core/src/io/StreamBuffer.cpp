/*
 * Byte queue with an upper limit: write() appends at the back, read() and skip() consume at the
 * front by moving m_offset instead of shifting the data. The consumed bytes are dropped when a
 * write needs their room or when nothing unread is left. The unread part is what lies from
 * m_offset to the end of m_buf.
 */
#include "jx/core/StreamBuffer.h"

#include <algorithm>

#include "jx/core/Assert.h"

namespace jx::core {

StreamBuffer::StreamBuffer(int limit, int shrinkThreshold)
    : m_limit(std::max(limit, 0)), m_shrinkThreshold(std::max(shrinkThreshold, 0)) {}

bool StreamBuffer::write(const Binary& data) {
    return write(data.data(), data.length());
}

bool StreamBuffer::write(const void* data, int length) {
    if (length < 0 || (length > 0 && data == nullptr))
        return false;
    // The limit applies to unread bytes, and an oversized write is refused whole. The 64-bit sum
    // cannot overflow.
    if (static_cast<int64_t>(available()) + length > m_limit)
        return false;
    // With limit 10, 8 bytes stored and 6 of them consumed, a write of 5 passes the first test (2
    // + 5) but not this one (8 + 5); erasing the 6 leaves 2, and the append makes 7.
    if (static_cast<int64_t>(m_buf.length()) + length > m_limit) {
        // Fits only without the consumed bytes in front.
        m_buf.erase(0, m_offset);
        m_offset = 0;
        if (!(static_cast<int64_t>(m_buf.length()) + length <= m_limit)) {
            raiseAssert("m_buf.length() + buffer.length() <= m_limit", "jx6/modules/core/src/io/StreamBuffer",
                        33);
        }
    }
    m_buf.append(data, length);
    return true;
}

int StreamBuffer::available() const {
    return m_buf.length() - m_offset;
}

const uint8_t* StreamBuffer::data() const {
    return m_buf.data() + m_offset;
}

bool StreamBuffer::read(Binary& out, int n) {
    if (!peek(out, n))
        return false;
    skip(out.length());
    return true;
}

bool StreamBuffer::peek(Binary& out, int n) const {
    if (n < 0)
        return false;
    if (n == 0) {
        out.clear();
        return true;
    }
    // Asking for bytes from an empty buffer fails, while a short buffer gives what it has.
    if (available() == 0)
        return false;
    out = Binary(data(), std::min(n, available()));
    return true;
}

void StreamBuffer::skip(int n) {
    if (n <= 0)
        return;
    m_offset += std::min(n, available());
    compactIfConsumed();
}

void StreamBuffer::dropLast(int n) {
    if (n <= 0)
        return;
    // Capped at the unread bytes, so the cut never reaches in front of m_offset.
    m_buf.resize(m_buf.length() - std::min(n, available()));
    compactIfConsumed();
}

void StreamBuffer::clear() {
    m_offset = m_buf.length();
    compactIfConsumed();
}

void StreamBuffer::compactIfConsumed() {
    if (available() > 0)
        return;
    m_buf.clear();
    m_offset = 0;
    // A burst may have grown the storage far beyond what steady traffic needs.
    if (static_cast<int64_t>(m_buf.bytes().capacity()) > m_shrinkThreshold)
        m_buf.compact();
}

}  // namespace jx::core
