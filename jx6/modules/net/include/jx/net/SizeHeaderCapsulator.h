#pragma once

#include "jx/core/Binary.h"
#include "jx/core/StreamBuffer.h"

namespace jx::net {

// Size-header frame, both directions of every tunnel control connection:
//   size(4, signed LE; payload length + 4) payload(size - 4)
// No magic, version or checksum. Decodes from and encodes into a borrowed StreamBuffer.
class SizeHeaderCapsulator {
  public:
    static constexpr int HEADER_SIZE = 4;

    explicit SizeHeaderCapsulator(jx::core::StreamBuffer* sb) : m_sb(sb) {}  // sb not owned
    virtual ~SizeHeaderCapsulator() = default;

    // Takes one whole frame's payload off the buffer. False while the frame is incomplete, and for a
    // size below 4, which is never consumed (the buffer then fills up until its limit ends the connection).
    bool read(jx::core::Binary& frame);
    // Appends header and payload; false (buffer unchanged) when they do not fit.
    bool write(const jx::core::Binary& frame);

    // Encodes the 4-byte header of a frame with this payload length.
    static void writeHeader(uint8_t* out, int payloadLength);

  private:
    jx::core::StreamBuffer* m_sb;  // not owned
};

}  // namespace jx::net
