/*
 * A growable byte array over a vector. Indexing throws when out of range, whereas the editing
 * methods clamp or ignore bad positions and counts, and the searches answer -1. The append, insert
 * and erase methods return the object itself, so calls can be chained.
 */
#include "jx/core/Binary.h"

#include <algorithm>
#include <cstring>

#include "jx/core/Exception.h"

namespace jx::core {

Binary::Binary(const void* data, int length) {
    if (data && length > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_b.assign(p, p + length);
    }
}

// Copies up to the terminating zero, which is left out; data with zero bytes inside needs the
// constructor that takes a length.
Binary::Binary(const char* text) {
    if (text) {
        const auto* p = reinterpret_cast<const uint8_t*>(text);
        m_b.assign(p, p + std::strlen(text));
    }
}

// Start is clamped first because the limit for length depends on it: from 10 bytes, start 8 and
// length 5 give the last 2.
Binary::Binary(const Binary& other, int start, int length) {
    start = std::clamp(start, 0, other.length());
    length = std::clamp(length, 0, other.length() - start);
    m_b.assign(other.m_b.begin() + start, other.m_b.begin() + start + length);
}

uint8_t Binary::operator[](int index) const {
    if (index < 0 || index >= length())
        throw OutOfRangeException(index, length());
    return m_b[static_cast<size_t>(index)];
}

uint8_t& Binary::operator[](int index) {
    if (index < 0 || index >= length())
        throw OutOfRangeException(index, length());
    return m_b[static_cast<size_t>(index)];
}

Binary& Binary::append(const Binary& other) {
    m_b.insert(m_b.end(), other.m_b.begin(), other.m_b.end());
    return *this;
}

Binary& Binary::append(const void* data, int length) {
    if (data && length > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_b.insert(m_b.end(), p, p + length);
    }
    return *this;
}

Binary& Binary::append(uint8_t byte) {
    m_b.push_back(byte);
    return *this;
}

Binary& Binary::append(int n, uint8_t byte) {
    if (n > 0)
        m_b.insert(m_b.end(), static_cast<size_t>(n), byte);
    return *this;
}

Binary& Binary::insert(int position, const Binary& other) {
    position = std::clamp(position, 0, length());
    m_b.insert(m_b.begin() + position, other.m_b.begin(), other.m_b.end());
    return *this;
}

// A negative position moves to 0 without reducing n, so erase(-2, 3) removes the first three
// bytes. An n past the end is cut to what is there.
Binary& Binary::erase(int position, int n) {
    if (position >= length() || n < 0)
        return *this;
    if (position < 0)
        position = 0;
    n = std::min(n, length() - position);
    m_b.erase(m_b.begin() + position, m_b.begin() + position + n);
    return *this;
}

// A negative n empties the array; fill is used only for bytes added by growing.
void Binary::resize(int n, uint8_t fill) {
    m_b.resize(static_cast<size_t>(std::max(n, 0)), fill);
}

void Binary::reserve(int n) {
    if (n > 0)
        m_b.reserve(static_cast<size_t>(n));
}

int Binary::indexOf(uint8_t byte, int from) const {
    if (from < 0 || from >= length())
        return -1;
    const void* hit = std::memchr(m_b.data() + from, byte, static_cast<size_t>(length() - from));
    return hit ? static_cast<int>(static_cast<const uint8_t*>(hit) - m_b.data()) : -1;
}

int Binary::indexOf(const Binary& needle, int from) const {
    // Unlike the single-byte search, from may equal the length, so that an empty needle can be
    // found at the very end.
    if (from < 0 || from > length())
        return -1;
    auto it = std::search(m_b.begin() + from, m_b.end(), needle.m_b.begin(), needle.m_b.end());
    // The end iterator means "not found" only for a non-empty needle; an empty one matches at
    // from, which may be the end itself.
    if (it == m_b.end() && !needle.isEmpty())
        return -1;
    return static_cast<int>(it - m_b.begin());
}

Binary operator+(const Binary& a, const Binary& b) {
    Binary out(a);
    out.append(b);
    return out;
}

}  // namespace jx::core
