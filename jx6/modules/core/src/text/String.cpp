/*
 * Implements an editable string of 32-bit characters over one std::u32string, with int positions
 * and -1 for "not found". The searches feed the before/after cutters, which return new strings
 * through substring, where ranges are clamped. Indexing is strict and throws on a bad position.
 * Assigning a null pointer throws as well, while the counted forms treat null or a non-positive
 * count as no text. The append, trim and replace families change the string in place and return it
 * for chaining.
 */
#include "jx/core/String.h"

#include <algorithm>
#include <cstring>

#include "jx/core/Binary.h"
#include "jx/core/Exception.h"
#include "jx/core/Number.h"
#include "text/CharClass.h"

namespace jx::core {

namespace {

// Runs before std::u32string sees the pointer, since the standard string may not be given null.
const char32_t* checked(const char32_t* text) {
    if (!text)
        throw Exception("Assigned string with null pointer!");
    return text;
}

using charclass::isSpace;

int clampStart(int start, int count) {
    return std::clamp(start, 0, count);
}

// Swapping the bytes of a code unit turns "compare the little-endian storage byte by byte" into an
// ordinary unsigned comparison.
uint32_t storageKey(char32_t c) {
    return __builtin_bswap32(static_cast<uint32_t>(c));
}

}  // namespace

String::String(const Char* text) : m_s(checked(text)) {}

String& String::operator=(const Char* text) {
    m_s = checked(text);
    return *this;
}

// Malformed UTF-8 does not throw: fromUtf8 returns an empty string for it, and so this string
// becomes empty.
String::String(const char* utf8) {
    if (!utf8)
        throw Exception("Assigned string with null pointer!");
    m_s = fromUtf8(utf8, static_cast<int>(std::strlen(utf8))).m_s;
}

String& String::operator=(const char* utf8) {
    // Converting into a temporary first leaves the old text untouched if the constructor throws on
    // null.
    String tmp(utf8);
    swap(tmp);
    return *this;
}

String::String(const Char* text, int count) {
    if (text && count > 0)
        m_s.assign(text, static_cast<size_t>(count));
}

String::String(const Char* first, const Char* last) {
    if (first && last > first)
        m_s.assign(first, last);
}

String::String(int n, Char c) {
    if (n > 0)
        m_s.assign(static_cast<size_t>(n), c);
}

String::String(const String& other, int start, int length) : m_s(other.substring(start, length).m_s) {}

String::Char String::operator[](int index) const {
    if (index < 0 || index >= count())
        throw OutOfRangeException(index, count());
    return m_s[static_cast<size_t>(index)];
}

String::Char& String::operator[](int index) {
    if (index < 0 || index >= count())
        throw OutOfRangeException(index, count());
    return m_s[static_cast<size_t>(index)];
}

String& String::append(const String& s) {
    m_s.append(s.m_s);
    return *this;
}

String& String::append(const Char* text) {
    if (text)
        m_s.append(text);
    return *this;
}

String& String::append(const Char* text, int n) {
    if (text && n > 0)
        m_s.append(text, static_cast<size_t>(n));
    return *this;
}

String& String::append(Char c) {
    m_s.push_back(c);
    return *this;
}

String& String::append(int n, Char c) {
    if (n > 0)
        m_s.append(static_cast<size_t>(n), c);
    return *this;
}

String& String::insert(int position, const String& s) {
    m_s.insert(static_cast<size_t>(clampStart(position, count())), s.m_s);
    return *this;
}

// A negative position is moved to 0 without shortening n, so erase(-2, 3) removes the first three
// characters. A negative n removes nothing.
String& String::erase(int position, int n) {
    if (position >= count() || n < 0)
        return *this;
    if (position < 0)
        position = 0;
    m_s.erase(static_cast<size_t>(position), static_cast<size_t>(std::min(n, count() - position)));
    return *this;
}

void String::resize(int n, Char fill) {
    m_s.resize(static_cast<size_t>(std::max(n, 0)), fill);
}

void String::reserve(int n) {
    if (n > 0)
        m_s.reserve(static_cast<size_t>(n));
}

// A negative start moves to 0 without shortening length: on "hello", (-2, 3) gives "hel" and (3,
// 10) gives "lo". Clamping against count() - start also avoids adding start and length, which
// could overflow for a huge length.
String String::substring(int start, int length) const {
    start = clampStart(start, count());
    length = std::clamp(length, 0, count() - start);
    return String(m_s.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
}

String String::left(int n) const {
    return n <= 0 ? String() : substring(0, n);
}

String String::right(int n) const {
    if (n <= 0)
        return String();
    n = std::min(n, count());
    return substring(count() - n, n);
}

// A start outside the text is not clamped but reported as not found. from == count() is allowed
// here, unlike in the character form, so an empty s can be found at the end.
int String::indexOf(const String& s, int from) const {
    if (from < 0 || from > count())
        return -1;
    size_t pos = m_s.find(s.m_s, static_cast<size_t>(from));
    return pos == std::u32string::npos ? -1 : static_cast<int>(pos);
}

int String::indexOf(Char c, int from) const {
    if (from < 0 || from >= count())
        return -1;
    size_t pos = m_s.find(c, static_cast<size_t>(from));
    return pos == std::u32string::npos ? -1 : static_cast<int>(pos);
}

int String::lastIndexOf(const String& s) const {
    size_t pos = m_s.rfind(s.m_s);
    return pos == std::u32string::npos ? -1 : static_cast<int>(pos);
}

int String::lastIndexOf(Char c) const {
    size_t pos = m_s.rfind(c);
    return pos == std::u32string::npos ? -1 : static_cast<int>(pos);
}

bool String::startsWith(const String& s) const {
    return m_s.compare(0, s.m_s.size(), s.m_s) == 0;
}

// The size test must come first: with a longer s the unsigned subtraction would wrap and compare
// would throw.
bool String::endsWith(const String& s) const {
    return s.m_s.size() <= m_s.size() && m_s.compare(m_s.size() - s.m_s.size(), s.m_s.size(), s.m_s) == 0;
}

String String::beforeFirst(const String& sep) const {
    int i = indexOf(sep);
    return i < 0 ? *this : left(i);
}

String String::afterFirst(const String& sep) const {
    int i = indexOf(sep);
    return i < 0 ? String() : substring(i + sep.count());
}

String String::beforeLast(const String& sep) const {
    int i = lastIndexOf(sep);
    return i < 0 ? *this : left(i);
}

// Without a separator this returns the whole text, whereas afterFirst returns an empty string.
// "a/b/c" gives "c", and "c" alone also gives "c".
String String::afterLast(const String& sep) const {
    int i = lastIndexOf(sep);
    return i < 0 ? *this : substring(i + sep.count());
}

String String::beforeFirst(Char sep) const {
    int i = indexOf(sep);
    return i < 0 ? *this : left(i);
}

String String::afterFirst(Char sep) const {
    int i = indexOf(sep);
    return i < 0 ? String() : substring(i + 1);
}

String String::beforeLast(Char sep) const {
    int i = lastIndexOf(sep);
    return i < 0 ? *this : left(i);
}

String String::afterLast(Char sep) const {
    int i = lastIndexOf(sep);
    return i < 0 ? *this : substring(i + 1);
}

// Unlike beforeLast, this empties the string when c does not occur.
String& String::cutAtLast(Char c) {
    int i = lastIndexOf(c);
    m_s.resize(i < 0 ? 0 : static_cast<size_t>(i));
    return *this;
}

// Removes everything up to and including the last c; a string without c stays as it is.
String& String::keepAfterLast(Char c) {
    int i = lastIndexOf(c);
    if (i >= 0)
        m_s.erase(0, static_cast<size_t>(i) + 1);
    return *this;
}

String& String::replace(Char a, Char b) {
    std::replace(m_s.begin(), m_s.end(), a, b);
    return *this;
}

// Scans left to right and does not search inserted text again: replacing "aa" by "b" in "aaa"
// gives "ba". The result is built aside, so from or to may be this same string.
String& String::replaceAll(const String& from, const String& to) {
    if (from.isEmpty())
        return *this;
    std::u32string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = m_s.find(from.m_s, pos);
        if (hit == std::u32string::npos)
            break;
        out.append(m_s, pos, hit - pos);
        out.append(to.m_s);
        pos = hit + from.m_s.size();
    }
    // A hit moves pos past the non-empty from, so 0 here means there was no match and the text can
    // stay as it is.
    if (pos == 0)
        return *this;
    out.append(m_s, pos, std::u32string::npos);
    m_s.swap(out);
    return *this;
}

String& String::trim() {
    return trimLeft().trimRight();
}

String& String::trimLeft() {
    size_t i = 0;
    while (i < m_s.size() && isSpace(m_s[i]))
        ++i;
    m_s.erase(0, i);
    return *this;
}

String& String::trimRight() {
    size_t n = m_s.size();
    while (n > 0 && isSpace(m_s[n - 1]))
        --n;
    m_s.resize(n);
    return *this;
}

// Removes whole repetitions of text, not characters from a set. The left side goes first, which
// matters when matches overlap: trimming "aba" from "ababa" leaves "ba".
String& String::trim(const String& text) {
    return trimLeft(text).trimRight(text);
}

String& String::trimLeft(const String& text) {
    if (text.isEmpty())
        return *this;
    size_t i = 0;
    // A match needs the full length of text, so i cannot pass the end. At the end, compare sees an
    // empty remainder, which differs from the non-empty text, and the loop stops.
    while (m_s.compare(i, text.m_s.size(), text.m_s) == 0)
        i += text.m_s.size();
    m_s.erase(0, i);
    return *this;
}

String& String::trimRight(const String& text) {
    if (text.isEmpty())
        return *this;
    size_t n = m_s.size();
    const size_t k = text.m_s.size();
    while (n >= k && m_s.compare(n - k, k, text.m_s) == 0)
        n -= k;
    m_s.resize(n);
    return *this;
}

String& String::trim(Char c) {
    return trimLeft(c).trimRight(c);
}

String& String::trimLeft(Char c) {
    size_t i = 0;
    while (i < m_s.size() && m_s[i] == c)
        ++i;
    m_s.erase(0, i);
    return *this;
}

String& String::trimRight(Char c) {
    size_t n = m_s.size();
    while (n > 0 && m_s[n - 1] == c)
        --n;
    m_s.resize(n);
    return *this;
}

// Only ASCII letters change; accented and non-Latin letters pass through as they are. toUpper
// follows the same rule.
String String::toLower() const {
    String out(*this);
    for (auto& c : out.m_s)
        if (c >= U'A' && c <= U'Z')
            c = c - U'A' + U'a';
    return out;
}

String String::toUpper() const {
    String out(*this);
    for (auto& c : out.m_s)
        if (c >= U'a' && c <= U'z')
            c = c - U'a' + U'A';
    return out;
}

// Only the word "true", in either case, counts. Surrounding white space is not removed, so " true"
// is false, and so is "1".
bool String::toBool() const {
    return toLower() == String(U"true");
}

int String::toInt() const {
    return Int32::parse(*this);
}

long long String::toLongLong() const {
    return Int64::parse(*this);
}

// Text holding a surrogate or a value above U+10FFFF cannot be encoded and gives an empty result,
// not a partial one.
std::string String::utf8() const {
    return toUtf8(*this).toStdString();
}

// The first differing character decides through storageKey; if one string is a prefix of the
// other, the shorter sorts first.
int String::compare(const String& a, const String& b) {
    const size_t n = std::min(a.m_s.size(), b.m_s.size());
    for (size_t i = 0; i < n; ++i) {
        if (a.m_s[i] == b.m_s[i])
            continue;
        return storageKey(a.m_s[i]) < storageKey(b.m_s[i]) ? -1 : 1;
    }
    if (a.m_s.size() == b.m_s.size())
        return 0;
    return a.m_s.size() < b.m_s.size() ? -1 : 1;
}

String operator+(const String& a, const String& b) {
    String out(a);
    out.append(b);
    return out;
}

String operator+(const String& a, String::Char c) {
    String out(a);
    out.append(c);
    return out;
}

// Takes over the buffer of the temporary, so a chain such as a + b + c does not copy the
// accumulated text at each step.
String operator+(String&& a, const String& b) {
    String out(std::move(a));
    out.append(b);
    return out;
}

}  // namespace jx::core
