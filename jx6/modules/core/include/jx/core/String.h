#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace jx::core {

// The system's text: UTF-32 code units. Text crosses every boundary (files, sockets, the C interface)
// as UTF-8 bytes; the two constructors and utf8() below are the bridge for C strings.
//
// Positions are 0-based and "not found" is -1. Out-of-range arguments are clamped as each operation says;
// only indexed access throws (OutOfRangeException).
class String {
  public:
    using Char = char32_t;

    String() = default;
    String(const String&) = default;
    String(String&&) noexcept = default;
    String& operator=(const String&) = default;
    String& operator=(String&& other) noexcept {
        m_s.swap(other.m_s);
        other.m_s.clear();
        other.m_s.shrink_to_fit();
        return *this;
    }
    virtual ~String() = default;

    // Zero-terminated wide text; a null pointer throws Exception("Assigned string with null pointer!").
    String(const Char* text);  // NOLINT(google-explicit-constructor)
    String& operator=(const Char* text);
    // Zero-terminated UTF-8 text (the form of literals in the code and of C strings from outside);
    // malformed UTF-8 gives the empty string. A null pointer throws like the wide form.
    String(const char* utf8);  // NOLINT(google-explicit-constructor)
    String& operator=(const char* utf8);

    String(const Char* text, int count);  // count <= 0 or null pointer: empty
    String(const Char* first, const Char* last);
    String(int n, Char c);
    String(const String& other, int start, int length);
    explicit String(std::u32string s) : m_s(std::move(s)) {}

    int count() const { return static_cast<int>(m_s.size()); }
    int length() const { return count(); }
    bool isEmpty() const { return m_s.empty(); }
    const Char* c_str() const { return m_s.c_str(); }
    const Char* data() const { return m_s.data(); }
    const std::u32string& str() const { return m_s; }
    std::u32string& str() { return m_s; }

    // Bounds-checked access: OutOfRangeException(index, count).
    Char operator[](int index) const;
    Char& operator[](int index);

    // Append
    String& append(const String& s);
    String& append(const Char* text);
    String& append(const Char* text, int n);
    String& append(Char c);
    String& append(int n, Char c);
    String& operator+=(const String& s) { return append(s); }
    String& operator+=(Char c) { return append(c); }

    // Insert, erase, resize
    String& insert(int position, const String& s);
    String& erase(int position, int n);
    void resize(int n, Char fill = 0);
    void reserve(int n);
    void clear() { m_s.clear(); }
    void compact() { m_s.shrink_to_fit(); }
    void swap(String& other) noexcept { m_s.swap(other.m_s); }

    // Sub-strings (copies)
    String substring(int start, int length) const;
    String substring(int start) const { return substring(start, count()); }
    String left(int n) const;
    String right(int n) const;

    // Search
    int indexOf(const String& s, int from = 0) const;
    int indexOf(Char c, int from = 0) const;
    int lastIndexOf(const String& s) const;
    int lastIndexOf(Char c) const;
    bool contains(const String& s) const { return indexOf(s) >= 0; }
    bool contains(Char c) const { return indexOf(c) >= 0; }
    bool startsWith(const String& s) const;
    bool endsWith(const String& s) const;

    // Split around a separator (copies)
    String beforeFirst(const String& sep) const;
    String afterFirst(const String& sep) const;
    String beforeLast(const String& sep) const;
    String afterLast(const String& sep) const;
    String beforeFirst(Char sep) const;
    String afterFirst(Char sep) const;
    String beforeLast(Char sep) const;
    String afterLast(Char sep) const;

    // Path-like cuts (in place)
    String& cutAtLast(Char c);
    String& keepAfterLast(Char c);

    // Replace (in place)
    String& replace(Char a, Char b);
    String& replaceAll(const String& from, const String& to);

    // Trim (in place): white space is characters 9..13 and 32.
    String& trim();
    String& trimLeft();
    String& trimRight();
    String& trim(const String& text);
    String& trimLeft(const String& text);
    String& trimRight(const String& text);
    String& trim(Char c);
    String& trimLeft(Char c);
    String& trimRight(Char c);

    // ASCII-only case mapping
    String toLower() const;
    String toUpper() const;

    bool toBool() const;  // toLower() == "true"
    int toInt() const;    // decimal, reduced to 32 bits
    long long toLongLong() const;

    // UTF-8 form of the text; empty when it holds a character that is not a Unicode scalar value.
    std::string utf8() const;

    // Byte-wise order of the stored little-endian 32-bit code units; shorter first on a tie.
    static int compare(const String& a, const String& b);

    friend bool operator==(const String& a, const String& b) { return a.m_s == b.m_s; }
    friend bool operator!=(const String& a, const String& b) { return a.m_s != b.m_s; }
    friend bool operator<(const String& a, const String& b) { return compare(a, b) < 0; }
    friend bool operator<=(const String& a, const String& b) { return compare(a, b) <= 0; }
    friend bool operator>(const String& a, const String& b) { return compare(a, b) > 0; }
    friend bool operator>=(const String& a, const String& b) { return compare(a, b) >= 0; }

  private:
    std::u32string m_s;
};

String operator+(const String& a, const String& b);
String operator+(const String& a, String::Char c);
String operator+(String&& a, const String& b);

}  // namespace jx::core

template <>
struct std::hash<jx::core::String> {
    size_t operator()(const jx::core::String& s) const noexcept {
        return std::hash<std::u32string>()(s.str());
    }
};
