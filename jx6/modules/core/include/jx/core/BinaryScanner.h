#pragma once

#include <cstdint>

#include "jx/core/Binary.h"

namespace jx::core {

// Read cursor over a byte range it does not own: the bytes must outlive the scanner. A null pointer or
// a non-positive length gives an empty scanner whose reads all return an empty Binary.
class BinaryScanner {
  public:
    BinaryScanner(const uint8_t* data, int length);
    explicit BinaryScanner(const Binary& data) : BinaryScanner(data.data(), data.length()) {}
    virtual ~BinaryScanner() = default;

    // The bytes from the position up to the first occurrence of delimiter at or after it. The position
    // then moves to the delimiter (keepDelimiter) or past it. An absent or empty delimiter gives the
    // rest and moves to the end.
    Binary readUntil(const Binary& delimiter, bool keepDelimiter = false);

    // Everything from the position to the end, without advancing.
    Binary rest() const;
    bool atEnd() const { return m_position >= m_length; }
    int position() const { return m_position; }

  private:
    const uint8_t* m_data;  // not owned
    int m_length;
    int m_position = 0;
};

}  // namespace jx::core
