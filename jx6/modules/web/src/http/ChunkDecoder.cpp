/*
 * Takes a chunked HTTP body apart, one buffered stretch at a time. decode() goes from size line to
 * data, to the CRLF behind the data and finally to the trailer, and returns when the buffer holds
 * too little to go on. m_position and m_remaining carry the place to the next call, so the body
 * may arrive cut at any byte. The end of a body resets the decoder; after a failure the caller has
 * to call reset().
 */
#include "jx/web/ChunkDecoder.h"

#include <algorithm>
#include <cstdint>

#include "jx/web/HttpCodec.h"

namespace jx::web {

void ChunkDecoder::reset() {
    m_position = Position::SizeLine;
    m_remaining = 0;
}

ChunkDecoder::Result ChunkDecoder::decode(jx::core::StreamBuffer& in, jx::core::Binary& out, int limit,
                                          bool partialDelivery) {
    HttpCodec codec(&in);
    Result result;
    const int start = out.length();
    for (;;) {
        const int produced = out.length() - start;
        // A limit of 0 or less means no cap. With limit 5 and a last data chunk of 5 bytes, this
        // call returns the data and the next one reports ended with nothing appended.
        if (limit > 0 && produced >= limit)
            return result;
        switch (m_position) {
            case Position::SizeLine: {
                int size = 0;
                const HttpCodec::ChunkSize line = codec.parseChunkSize(size);
                if (line == HttpCodec::ChunkSize::Incomplete)
                    return result;
                if (line == HttpCodec::ChunkSize::Invalid) {
                    result.failed = true;
                    return result;
                }
                m_remaining = size;
                m_position = size > 0 ? Position::ChunkData : Position::Trailer;
                break;
            }
            case Position::ChunkData: {
                // 64-bit: a chunk of the largest size plus its CRLF does not fit in int.
                const bool whole = in.available() >= static_cast<int64_t>(m_remaining) + 2;
                // A chunk larger than the buffer can never be whole in it, so a full buffer hands
                // out what it has.
                const bool full = in.available() >= in.limit();
                if (!whole && !(partialDelivery && full))
                    return result;
                const int wanted = limit > 0 ? limit - produced : m_remaining;
                const int n = std::min({wanted, m_remaining, in.available()});
                if (n <= 0)
                    return result;
                out.append(in.data(), n);
                in.skip(n);
                m_remaining -= n;
                result.produced = true;
                if (m_remaining == 0)
                    m_position = Position::ChunkEnd;
                break;
            }
            case Position::ChunkEnd: {
                // After a partial delivery the CRLF may still be on its way.
                if (in.available() < 2)
                    return result;
                if (in.data()[0] != '\r' || in.data()[1] != '\n') {
                    result.failed = true;
                    return result;
                }
                in.skip(2);
                m_position = Position::SizeLine;
                break;
            }
            case Position::Trailer: {
                if (!codec.parseTrailer())
                    return result;
                // The bytes behind the trailer belong to the next message.
                reset();
                // Set even when no bytes were appended, so that the caller does not wait for more
                // input.
                result.produced = true;
                result.ended = true;
                return result;
            }
        }
    }
}

}  // namespace jx::web
