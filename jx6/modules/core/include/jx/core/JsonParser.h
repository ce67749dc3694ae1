#pragma once

#include "jx/core/Any.h"
#include "jx/core/String.h"

namespace jx::core {

// Turns JSON text into an Any tree: object -> Dictionary<Any>, array -> Array<Any>, string -> String,
// number with a fraction or an exponent -> double, other numbers -> the narrowest of signed char, short,
// int, long long, true/false -> bool, null -> empty Any. Text after the top-level value is ignored.
//
// Malformed text never throws: parse() returns false and leaves the output alone. Nesting deeper than
// kMaxDepth containers fails too, so a hostile document cannot exhaust the stack.
// One parser is used by one thread at a time.
class JsonParser {
  public:
    static constexpr int kMaxDepth = 512;

    JsonParser() = default;
    JsonParser(const JsonParser&) = delete;
    JsonParser& operator=(const JsonParser&) = delete;
    ~JsonParser() { end(); }

    // Takes a copy of text; false (nothing changed) when already started.
    bool begin(const String& text);
    // Parses one value from the start of the text and swaps it into out on success. False when not
    // started or when the text is not JSON.
    bool parse(Any& out);
    // Drops the text and the number buffer; the parser can begin again.
    void end();

  private:
    bool parseValue(Any& out, int depth);
    bool parseLiteral(Any& out);
    bool parseNumber(Any& out);
    bool parseString(String& out);
    bool parseArray(Any& out, int depth);
    bool parseObject(Any& out, int depth);
    void skipWhiteSpace();
    bool atEnd() const { return m_position >= m_text.count(); }
    char32_t current() const { return m_text.data()[m_position]; }

    String m_text;
    int m_position = 0;
    bool m_started = false;
    String m_number;  // token buffer, kept between parses
};

}  // namespace jx::core
