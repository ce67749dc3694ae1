/*
 * Turns a tree of Any values into JSON text by recursion: writeValue() picks the form by the
 * stored type and hands containers to writeObject() and writeArray(), which call it again for
 * their members. build() works only between begin() and end(), and may be called repeatedly there.
 * m_depth counts the open containers and sets the indentation of pretty output.
 */
#include "jx/core/JsonBuilder.h"

#include "jx/core/Number.h"

namespace jx::core {

bool JsonBuilder::begin(bool pretty) {
    // A second begin() is refused until end(), so the layout cannot change midway.
    if (m_started)
        return false;
    m_pretty = pretty;
    m_depth = 0;
    m_started = true;
    return true;
}

void JsonBuilder::end() {
    m_pretty = false;
    m_depth = 0;
    m_started = false;
}

bool JsonBuilder::build(const Any& value, String& out) {
    out.clear();
    if (!m_started)
        return false;
    // On failure out keeps the text written up to the unsupported value, so callers must check the
    // result.
    const bool ok = writeValue(value, out);
    // A failed write returns from inside open containers without lowering the depth; the reset
    // keeps the next build from starting indented.
    m_depth = 0;
    return ok;
}

bool JsonBuilder::build(const Dictionary<Any>& value, String& out) {
    out.clear();
    if (!m_started)
        return false;
    const bool ok = writeObject(value, out);
    m_depth = 0;
    return ok;
}

bool JsonBuilder::build(const Array<Any>& value, String& out) {
    out.clear();
    if (!m_started)
        return false;
    const bool ok = writeArray(value, out);
    m_depth = 0;
    return ok;
}

void JsonBuilder::lineBreak(String& out) const {
    if (!m_pretty)
        return;
    out.append(U'\r');
    out.append(U'\n');
    // One tab per open container; at depth 0 nothing is added.
    out.append(m_depth, U'\t');
}

void JsonBuilder::writeString(const String& text, String& out) const {
    out.append(U'"');
    for (char32_t c : text.str()) {
        switch (c) {
            case U'\\':
                out.append(U"\\\\");
                break;
            case U'"':
                out.append(U"\\\"");
                break;
            case U'\r':
                out.append(U"\\r");
                break;
            case U'\n':
                out.append(U"\\n");
                break;
            case U'\f':
                out.append(U"\\f");
                break;
            case U'\b':
                out.append(U"\\b");
                break;
            case U'\t':
                out.append(U"\\t");
                break;
            default:
                // Other control characters and non-ASCII text go out as they are.
                out.append(c);
        }
    }
    out.append(U'"');
}

bool JsonBuilder::writeValue(const Any& value, String& out) {
    // An empty Any stands for null, matching what JsonParser stores for that literal.
    if (value.isEmpty()) {
        out.append(U"null");
    } else if (const auto* s = value.get<String>()) {
        writeString(*s, out);
    } else if (const auto* d = value.get<Dictionary<Any>>()) {
        return writeObject(*d, out);
    } else if (const auto* a = value.get<Array<Any>>()) {
        return writeArray(*a, out);
    } else if (const auto* v = value.get<int>()) {
        out.append(Int32::format(*v));
    } else if (const auto* v = value.get<long long>()) {
        out.append(Int64::format(*v));
    } else if (const auto* v = value.get<double>()) {
        out.append(Double::format(*v));
    } else if (const auto* v = value.get<bool>()) {
        out.append(*v ? U"true" : U"false");
    } else if (const auto* v = value.get<signed char>()) {
        // Small integers need their own branches because JsonParser stores a number in the
        // narrowest type that fits: a parsed 7 arrives as signed char. Int32 formatting writes it
        // as digits, not as a character.
        out.append(Int32::format(*v));
    } else if (const auto* v = value.get<short>()) {
        out.append(Int32::format(*v));
    } else if (value.is<Binary>()) {
        // Only a placeholder goes out; the bytes are not encoded, and reading the text back gives
        // an ordinary string.
        out.append(U"\"<BINARY>\"");
    } else {
        // One value of an unsupported type fails the whole build, however deep it sits.
        return false;
    }
    return true;
}

bool JsonBuilder::writeObject(const Dictionary<Any>& value, String& out) {
    out.append(U'{');
    // An empty object still gets its line break in pretty mode, at the depth of its surroundings,
    // so the closing brace stands on its own line.
    if (value.isEmpty()) {
        lineBreak(out);
        out.append(U'}');
        return true;
    }
    ++m_depth;
    lineBreak(out);
    bool first = true;
    for (const auto& [key, member] : value) {
        if (!first) {
            out.append(U',');
            lineBreak(out);
        }
        first = false;
        // Keys are escaped like values: a quote or backslash in a key received from outside must not
        // break the document.
        writeString(key, out);
        out.append(U':');
        if (!writeValue(member, out))
            return false;
    }
    // Lowered before the break so that the closing brace lines up with the line that opened the
    // object.
    --m_depth;
    lineBreak(out);
    out.append(U'}');
    return true;
}

bool JsonBuilder::writeArray(const Array<Any>& value, String& out) {
    out.append(U'[');
    if (value.isEmpty()) {
        lineBreak(out);
        out.append(U']');
        return true;
    }
    ++m_depth;
    lineBreak(out);
    bool first = true;
    for (const Any& item : value) {
        // The separator goes before every item but the first, which leaves no trailing comma: 1
        // and 2 give [1,2] in compact form.
        if (!first) {
            out.append(U',');
            lineBreak(out);
        }
        first = false;
        if (!writeValue(item, out))
            return false;
    }
    --m_depth;
    lineBreak(out);
    out.append(U']');
    return true;
}

}  // namespace jx::core
