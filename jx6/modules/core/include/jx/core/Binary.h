#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jx/core/String.h"

namespace jx::core {

// Growable byte buffer: everything read or written at a boundary. It has no integer codec on purpose:
// each wire format reads and writes its own integers (see jx/core/Endian.h).
class Binary {
  public:
    Binary() = default;
    Binary(const Binary&) = default;
    Binary(Binary&& other) noexcept : m_b(std::move(other.m_b)) { other.m_b.clear(); }
    Binary& operator=(const Binary&) = default;
    Binary& operator=(Binary&& other) noexcept {
        m_b.swap(other.m_b);
        other.m_b.clear();
        return *this;
    }
    virtual ~Binary() = default;

    Binary(const void* data, int length);  // null or length <= 0: empty
    explicit Binary(const char* text);     // the bytes before the first 0
    Binary(const Binary& other, int start,
           int length);  // start clamped to [0, count], length to what remains
    explicit Binary(std::vector<uint8_t> bytes) : m_b(std::move(bytes)) {}
    explicit Binary(const std::string& bytes) : Binary(bytes.data(), static_cast<int>(bytes.size())) {}

    int length() const { return static_cast<int>(m_b.size()); }
    int count() const { return length(); }
    bool isEmpty() const { return m_b.empty(); }
    const uint8_t* data() const { return m_b.data(); }
    uint8_t* data() { return m_b.data(); }
    const std::vector<uint8_t>& bytes() const { return m_b; }
    std::vector<uint8_t>& bytes() { return m_b; }
    std::string toStdString() const { return std::string(m_b.begin(), m_b.end()); }

    // Bounds-checked access: OutOfRangeException(index, count).
    uint8_t operator[](int index) const;
    uint8_t& operator[](int index);

    void assign(const Binary& other) { m_b = other.m_b; }
    void swap(Binary& other) noexcept { m_b.swap(other.m_b); }

    Binary& append(const Binary& other);
    Binary& append(const void* data, int length);  // ignored when null or length <= 0
    Binary& append(uint8_t byte);
    Binary& append(int n, uint8_t byte);
    Binary& operator+=(const Binary& other) { return append(other); }

    Binary& insert(int position, const Binary& other);
    Binary& erase(int position, int n);
    void resize(int n, uint8_t fill = 0);
    void reserve(int n);
    void clear() { m_b.clear(); }
    void compact() { m_b.shrink_to_fit(); }

    Binary sub(int start, int length) const { return Binary(*this, start, length); }

    int indexOf(uint8_t byte, int from = 0) const;
    int indexOf(const Binary& needle, int from = 0) const;

    // Two upper-case digits per byte, high nibble first.
    static String toHex(const Binary& data);
    // Odd length gives an empty Binary; characters that are not hex digits count as 0.
    static Binary fromHex(const String& text);
    // Standard alphabet with "=" padding, no line breaks.
    static String toBase64(const Binary& data);
    // Length not a multiple of 4 gives an empty Binary; characters outside the alphabet count as 0.
    static Binary fromBase64(const String& text);

    friend bool operator==(const Binary& a, const Binary& b) { return a.m_b == b.m_b; }
    friend bool operator!=(const Binary& a, const Binary& b) { return a.m_b != b.m_b; }
    friend bool operator<(const Binary& a, const Binary& b) { return a.m_b < b.m_b; }
    friend bool operator>(const Binary& a, const Binary& b) { return b.m_b < a.m_b; }
    friend bool operator<=(const Binary& a, const Binary& b) { return !(b.m_b < a.m_b); }
    friend bool operator>=(const Binary& a, const Binary& b) { return !(a.m_b < b.m_b); }

  private:
    std::vector<uint8_t> m_b;
};

Binary operator+(const Binary& a, const Binary& b);

// The only bridge between text and bytes. Malformed UTF-8 gives ""; a character that is not a Unicode
// scalar value gives an empty Binary. The forms with an output clear it first.
String fromUtf8(const Binary& data);
String fromUtf8(const char* data, int length);
bool fromUtf8(const Binary& data, String& out);
Binary toUtf8(const String& text);
bool toUtf8(const String& text, Binary& out);

}  // namespace jx::core
