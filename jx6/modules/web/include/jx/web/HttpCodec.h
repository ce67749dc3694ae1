#pragma once

#include "jx/core/Binary.h"
#include "jx/core/StreamBuffer.h"
#include "jx/web/Http.h"

namespace jx::web {

// The HTTP/1.1 text forms, written at the write end of a borrowed StreamBuffer and parsed from its
// read end. Text is UTF-8 on the wire.
//
//   request head:   method SP target SP version CRLF (name ": " value CRLF)* CRLF
//   response head:  version SP status SP reason CRLF (name ": " value CRLF)* CRLF
//   chunk:          size(lower-case hex) CRLF data CRLF
//   last chunk:     "0" CRLF CRLF (no trailer headers)
//
// Headers are written in dictionary order, one line per "\r\n"-separated piece of a value; an empty
// value writes no line. A write that does not fit under the buffer's limit fails and leaves the buffer
// as it was. Parsers wait (false, nothing consumed) until their whole text is buffered.
// Not thread-safe, like the buffer.
class HttpCodec {
  public:
    // Chunks above this size are refused: sizes are counted in int.
    static constexpr int MAX_CHUNK_SIZE = 2147483647;

    enum class ChunkSize { Incomplete, Valid, Invalid };

    explicit HttpCodec(jx::core::StreamBuffer* sb) : m_sb(sb) {}  // sb not owned
    virtual ~HttpCodec() = default;

    // Also false when the method, target, version, a header name or a value piece holds "\r" or "\n":
    // that text would end the line early and start a line the caller never wrote.
    bool writeRequestHead(const Http::Request::Head& head);
    // The server side's form; the same refusal of line breaks applies to the reason.
    bool writeResponseHead(const Http::Response::Head& head);
    // One chunk of data; empty data writes the last chunk.
    bool writeChunk(const jx::core::Binary& data);

    // Replaces head with the buffered head and consumes it with its blank line. A status line whose
    // status is not a decimal number gives status -1, the mark of a failed response.
    bool parseResponseHead(Http::Response::Head& head);
    bool parseRequestHead(Http::Request::Head& head);
    // Reads one chunk-size line and consumes it, valid or not. Extensions after ";" are ignored; the
    // size itself must be hex digits only and at most MAX_CHUNK_SIZE.
    ChunkSize parseChunkSize(int& size);
    // Consumes the trailer block after the last chunk; its headers are dropped.
    bool parseTrailer();

  private:
    bool writeText(const jx::core::String& text);
    // Bytes before the first CRLF CRLF, or -1 while there is none.
    int headLength() const;

    jx::core::StreamBuffer* m_sb;  // not owned
};

}  // namespace jx::web
