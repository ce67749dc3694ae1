#pragma once

#include "jx/core/Binary.h"
#include "jx/core/StreamBuffer.h"

namespace jx::web {

// Where a chunked body stands between reads, and the decoding of the bytes buffered so far. Kept by
// the owner of the receive buffer, one per connection; reset for each new body. Not thread-safe.
class ChunkDecoder {
  public:
    enum class Position { SizeLine, ChunkData, ChunkEnd, Trailer };

    static constexpr int NO_LIMIT = -1;

    struct Result {
        bool produced = false;  // data was appended to out, or the end was reached
        bool ended = false;     // the last chunk and its trailer were consumed
        bool failed = false;    // an invalid size line or a chunk not followed by CRLF
    };

    ChunkDecoder() = default;
    virtual ~ChunkDecoder() = default;

    // Consumes what it can from in and appends the body bytes to out. Stops when it must wait for
    // more input, when limit bytes (limit > 0) have been appended by this call, at the end of the body
    // (the bytes behind it are left in in) or at an error (the caller then clears the buffer).
    //
    // Chunk data is taken only once the rest of the chunk and its CRLF are buffered. With
    // partialDelivery a chunk's data is also taken when in is full up to its limit, for a chunk that
    // can never fit the buffer whole.
    Result decode(jx::core::StreamBuffer& in, jx::core::Binary& out, int limit, bool partialDelivery);
    void reset();

    Position position() const { return m_position; }
    // Bytes of the current chunk not yet taken.
    int remaining() const { return m_remaining; }

  private:
    Position m_position = Position::SizeLine;
    int m_remaining = 0;
};

}  // namespace jx::web
