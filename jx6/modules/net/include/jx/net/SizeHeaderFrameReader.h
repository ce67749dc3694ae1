#pragma once

#include <cstdint>
#include <functional>

#include "jx/core/StreamBuffer.h"

namespace jx::net {

// Cuts size-header frames (see SizeHeaderCapsulator) out of a byte stream that arrives in pieces of
// any size. Whole frames are cut straight out of each piece; only a frame split across pieces waits in
// the reader's buffer. The stream is all it sees: no socket, so it can be fed directly.
//
// More than `limit` unread bytes end the stream (OverLimit), so a peer announcing a huge frame cannot
// make us buffer without bound. A size below 4 is never decoded: everything behind it waits until the
// limit is reached. Not thread-safe.
class SizeHeaderFrameReader {
  public:
    enum class Result { Ok, OverLimit };

    // Every frame's payload in order, empty ones included, read in place: the bytes are valid during the
    // call only. Returns false to stop reading: the frames behind it in the same piece are dropped.
    using FrameHandler = std::function<bool(const uint8_t* payload, int length)>;

    // Storage above keep is given back once the buffer is empty.
    SizeHeaderFrameReader(int limit, int keep) : m_sb(limit, keep) {}

    // Feeds one received piece. OverLimit delivers nothing and leaves the reader as it was.
    Result feed(const uint8_t* data, int length, const FrameHandler& onFrame);

    // Bytes of an incomplete frame waiting for the rest.
    int buffered() const { return m_sb.available(); }
    int limit() const { return m_sb.limit(); }

  private:
    // Feeds the frame waiting in the buffer from the piece; returns how many bytes it took, and sets
    // stop when the handler asked to stop.
    int _completeBuffered(const uint8_t* p, int length, const FrameHandler& onFrame, bool& stop);

    jx::core::StreamBuffer m_sb;
};

}  // namespace jx::net
