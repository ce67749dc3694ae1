#pragma once

#include "jx/core/Binary.h"

namespace jx::core {

// Bounded FIFO of bytes: received bytes wait here until a parser consumes them.
// Not thread-safe.
class StreamBuffer {
  public:
    // Negative values are stored as 0. Storage above shrinkThreshold is given back when all is consumed.
    StreamBuffer(int limit, int shrinkThreshold);
    virtual ~StreamBuffer() = default;

    // False (nothing changed) when the unconsumed bytes plus data would exceed the limit.
    bool write(const Binary& data);
    bool write(const void* data, int length);
    int available() const;
    bool isEmpty() const { return available() == 0; }
    // The unconsumed bytes in place; valid until the next change.
    const uint8_t* data() const;
    // n < 0 fails; n == 0 gives an empty out and true; nothing available fails.
    bool read(Binary& out, int n);
    bool peek(Binary& out, int n) const;
    void skip(int n);
    void dropLast(int n);
    void clear();
    int limit() const { return m_limit; }
    // Bytes of storage currently reserved.
    int capacity() const { return static_cast<int>(m_buf.bytes().capacity()); }

  private:
    void compactIfConsumed();

    int m_limit;
    int m_shrinkThreshold;
    int m_offset = 0;
    Binary m_buf;
};

}  // namespace jx::core
