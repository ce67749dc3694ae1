/*
 * Recursive descent parser from text to a tree of Any values. begin() stores the text, parse()
 * walks it with m_position as the single shared cursor, and end() releases everything.
 * parseValue() looks at one character to choose the rule, and the container rules call it back for
 * their contents. Each rule leaves the cursor just behind what it consumed; the first failure
 * travels up through all callers and ends the parse.
 */
#include "jx/core/JsonParser.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "jx/core/Number.h"
#include "text/CharClass.h"

namespace jx::core {

namespace {

// The token buffer survives between parses unless one document made it this large.
constexpr size_t kMaxKeptNumberCapacity = 1048576;

// A zero character is skipped like a blank.
bool isWhiteSpace(char32_t c) {
    return c == 0 || (c >= 9 && c <= 13) || c == 32;
}

// Decides only where a number token ends; making a value of it is left to scanDouble() or
// Int64::parse().
bool isNumberChar(char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'+' || c == U'-' || c == U'.' || c == U'e' || c == U'E';
}

// A fraction or an exponent: the integer rule would stop at it and give a wrong value (1e5 as 1).
bool isFloatingChar(char32_t c) {
    return c == U'.' || c == U'e' || c == U'E';
}

using charclass::hexDigit;

// The token holds only ASCII number characters, so it narrows to a C string exactly.
double scanDouble(const String& token) {
    std::string ascii;
    ascii.reserve(static_cast<size_t>(token.count()));
    for (char32_t c : token.str())
        ascii.push_back(static_cast<char>(c));
    char* end = nullptr;
    const double value = std::strtod(ascii.c_str(), &end);
    // When strtod finds no number at all, as for a lone ".", the result is 0.
    return end == ascii.c_str() ? 0.0 : value;
}

// Picks the smallest signed type that holds the value: 127 gives signed char, 128 short, 40000 int
// and 3000000000 long long. Code reading a parsed number must therefore expect any of the four.
Any narrowestInteger(long long v) {
    if (v >= INT8_MIN && v <= INT8_MAX)
        return Any(static_cast<signed char>(v));
    if (v >= INT16_MIN && v <= INT16_MAX)
        return Any(static_cast<short>(v));
    if (v >= INT32_MIN && v <= INT32_MAX)
        return Any(static_cast<int>(v));
    return Any(v);
}

}  // namespace

bool JsonParser::begin(const String& text) {
    // A parser already in use keeps its text; end() has to come first.
    if (m_started)
        return false;
    m_text = text;
    m_position = 0;
    m_started = true;
    return true;
}

bool JsonParser::parse(Any& out) {
    if (!m_started)
        return false;
    // Parsing into a local keeps out unchanged when the text turns out to be malformed.
    Any value;
    const bool ok = parseValue(value, 0);
    if (ok)
        out.swap(value);
    // Rewinding on success and failure alike lets parse() run again on the same text.
    m_position = 0;
    m_number.clear();
    // clear() keeps the storage for the next number, so an unusually large buffer must be given
    // back explicitly.
    if (m_number.str().capacity() > kMaxKeptNumberCapacity)
        m_number.compact();
    return ok;
}

void JsonParser::end() {
    m_text = String();
    m_number = String();
    m_position = 0;
    m_started = false;
}

void JsonParser::skipWhiteSpace() {
    while (!atEnd() && isWhiteSpace(current()))
        ++m_position;
}

// depth is the number of containers around this value, 0 for the outermost. Leading white space is
// skipped here, so callers need not do it before a value.
bool JsonParser::parseValue(Any& out, int depth) {
    skipWhiteSpace();
    if (atEnd())
        return false;
    const char32_t c = current();
    // A malformed string or container fails outright; retrying it as a literal could only turn broken
    // input such as [1 true] into a wrong value.
    if (c == U'"') {
        String text;
        if (!parseString(text))
            return false;
        out = Any(std::move(text));
        return true;
    }
    // A leading "." is accepted as a number start, a leading "+" is not.
    if (c == U'-' || c == U'.' || (c >= U'0' && c <= U'9'))
        return parseNumber(out);
    if (c == U'[')
        return parseArray(out, depth + 1);
    if (c == U'{')
        return parseObject(out, depth + 1);
    return parseLiteral(out);
}

bool JsonParser::parseLiteral(Any& out) {
    static const struct {
        const char32_t* text;
        int length;
    } kLiterals[] = {{U"true", 4}, {U"false", 5}, {U"null", 4}};
    for (const auto& literal : kLiterals) {
        // Too little text left for this word; a shorter one may still match.
        if (m_text.count() - m_position < literal.length)
            continue;
        // Compares exactly and case-sensitively, but only over the word's length. What follows is
        // the caller's concern: in [truex] the array rule meets the x where it needs a comma or
        // bracket, and fails.
        if (m_text.str().compare(static_cast<size_t>(m_position), static_cast<size_t>(literal.length),
                                 literal.text) != 0)
            continue;
        m_position += literal.length;
        // The first letter tells the three words apart: n empties the value, t gives true, and the
        // remaining f gives false.
        if (literal.text[0] == U'n') {
            out.clear();
        } else {
            out = Any(literal.text[0] == U't');
        }
        return true;
    }
    return false;
}

bool JsonParser::parseNumber(Any& out) {
    m_number.clear();
    bool floating = false;
    for (; !atEnd() && isNumberChar(current()); ++m_position) {
        // One such character anywhere makes the whole token a double, so 1e5 and 2.0 never go
        // through the integer rule.
        floating = floating || isFloatingChar(current());
        m_number.append(current());
    }
    if (floating) {
        out = Any(scanDouble(m_number));
    } else {
        out = narrowestInteger(Int64::parse(m_number));
    }
    return true;
}

// Expects the cursor on the opening quote and leaves it behind the closing one. Object keys are
// read by the same rule as string values.
bool JsonParser::parseString(String& out) {
    ++m_position;  // opening quote
    out.clear();
    while (!atEnd()) {
        const char32_t c = current();
        ++m_position;
        if (c == U'"')
            return true;
        // Everything except a quote or backslash is taken as it is, including raw line breaks.
        if (c != U'\\') {
            out.append(c);
            continue;
        }
        if (atEnd())
            return false;
        const char32_t e = current();
        ++m_position;
        switch (e) {
            case U'"':
            case U'/':
            case U'\\':
                out.append(e);
                break;
            case U'b':
                out.append(U'\b');
                break;
            case U'f':
                out.append(U'\f');
                break;
            case U'n':
                out.append(U'\n');
                break;
            case U'r':
                out.append(U'\r');
                break;
            case U't':
                out.append(U'\t');
                break;
            case U'u': {
                // Checked before the loop so that current() stays inside the text for all four
                // digits.
                if (m_text.count() - m_position < 4)
                    return false;
                char32_t value = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hexDigit(current());
                    if (digit < 0)
                        return false;
                    value = value * 16 + static_cast<char32_t>(digit);
                    ++m_position;
                }
                // Surrogate halves stay separate characters; they are not paired.
                out.append(value);
                break;
            }
            default:
                return false;
        }
    }
    // The text ended before the closing quote.
    return false;
}

bool JsonParser::parseArray(Any& out, int depth) {
    // Bounds the recursion, so deeply nested input fails instead of exhausting the stack. The
    // outermost container has depth 1.
    if (depth > kMaxDepth)
        return false;
    ++m_position;  // "["
    Array<Any> items;
    skipWhiteSpace();
    if (atEnd())
        return false;
    // The empty array needs its own test because the loop below demands a value first. For the
    // same reason [1,] fails: after the comma, "]" is not a value.
    if (current() == U']') {
        ++m_position;
        out = Any(std::move(items));
        return true;
    }
    for (;;) {
        Any item;
        if (!parseValue(item, depth))
            return false;
        items.append(std::move(item));
        skipWhiteSpace();
        if (atEnd())
            return false;
        const char32_t c = current();
        // The cursor moves past the separator before it is examined, so on "]" it already stands
        // behind the array.
        ++m_position;
        if (c == U']')
            break;
        if (c != U',')
            return false;
    }
    out = Any(std::move(items));
    return true;
}

bool JsonParser::parseObject(Any& out, int depth) {
    if (depth > kMaxDepth)
        return false;
    ++m_position;  // "{"
    Dictionary<Any> members;
    skipWhiteSpace();
    if (atEnd())
        return false;
    if (current() == U'}') {
        ++m_position;
        out = Any(std::move(members));
        return true;
    }
    for (;;) {
        skipWhiteSpace();
        // A key must be a quoted string. This also rejects a trailing comma, since "}" is found
        // where the next key should start.
        if (atEnd() || current() != U'"')
            return false;
        String key;
        if (!parseString(key))
            return false;
        skipWhiteSpace();
        if (atEnd() || current() != U':')
            return false;
        ++m_position;
        Any value;
        if (!parseValue(value, depth))
            return false;
        // A repeated key overwrites the earlier value: {"a":1,"a":2} keeps 2.
        members[key] = std::move(value);
        skipWhiteSpace();
        if (atEnd())
            return false;
        const char32_t c = current();
        ++m_position;
        if (c == U'}')
            break;
        if (c != U',')
            return false;
    }
    // out is set only once the closing brace has been read, so a broken object never hands over
    // part of its members.
    out = Any(std::move(members));
    return true;
}

}  // namespace jx::core
