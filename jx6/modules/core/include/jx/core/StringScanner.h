#pragma once

#include "jx/core/Set.h"
#include "jx/core/String.h"

namespace jx::core {

// Read cursor over a range of characters it does not own: the text must outlive the scanner. A null
// pointer or a non-positive length gives an empty scanner whose reads all return "".
class StringScanner {
  public:
    StringScanner(const String::Char* data, int length);
    explicit StringScanner(const String& text) : StringScanner(text.data(), text.count()) {}
    virtual ~StringScanner() = default;

    // The characters from the position up to the first delimiter at or after it. The position then
    // moves to the delimiter (keepDelimiter) or past it. An absent or empty delimiter gives the rest
    // and moves to the end.
    String readUntil(const String& delimiter, bool keepDelimiter = false);
    String readUntil(String::Char delimiter, bool keepDelimiter = false);
    // The same, ending at the first character in set; found receives it, or 0 when none occurs.
    String readUntilAny(const Set<char32_t>& set, bool keepDelimiter = false, String::Char* found = nullptr);

    // Everything from the position to the end, without advancing.
    String rest() const;
    bool atEnd() const { return m_position >= m_length; }
    int position() const { return m_position; }

  private:
    String take(int end, int next);

    const String::Char* m_data;  // not owned
    int m_length;
    int m_position = 0;
};

}  // namespace jx::core
