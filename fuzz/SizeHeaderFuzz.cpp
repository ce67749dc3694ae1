// The size-header frame reader of the control connections, fed a node's byte stream in pieces of any
// size, against the capsulator reading the same bytes from one buffer: the same frames in the same
// order, the same bytes left waiting, and never more than the limit buffered.

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "jx/core/StreamBuffer.h"
#include "jx/net/SizeHeaderCapsulator.h"
#include "jx/net/SizeHeaderFrameReader.h"
#include "jx/net/SizeHeaderTcpSocketChannel.h"

namespace {

using jx::core::Binary;
using jx::net::SizeHeaderFrameReader;

// Frames of the whole stream read so far, the reference way, and the bytes still waiting.
struct Reference {
    explicit Reference(int limit) : buffer(limit, 0), capsulator(&buffer) {}
    // False when the piece would take the buffer past its limit.
    bool feed(const uint8_t* p, int n) {
        if (!buffer.write(p, n))
            return false;
        Binary frame;
        while (capsulator.read(frame))
            frames.push_back(frame.toStdString());
        return true;
    }
    jx::core::StreamBuffer buffer;
    jx::net::SizeHeaderCapsulator capsulator;
    std::vector<std::string> frames;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int limit = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 4096)
                                       : jx::net::SizeHeaderTcpSocketChannel::CONTROL_LIMIT;
    std::vector<int> pieces(in.ConsumeIntegralInRange(0, 32));
    for (int& piece : pieces)
        piece = in.ConsumeIntegralInRange(0, 600);
    const std::string stream = in.ConsumeRemainingBytesAsString();
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());

    SizeHeaderFrameReader reader(limit, 64);
    Reference reference(limit);
    std::vector<std::string> frames;
    const SizeHeaderFrameReader::FrameHandler collect = [&frames](const uint8_t* payload, int length) {
        frames.emplace_back(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
        return true;
    };
    const int total = static_cast<int>(stream.size());
    int at = 0;
    for (size_t i = 0; at < total; ++i) {
        // The listed piece sizes, then the rest in one piece.
        const int n = i < pieces.size() ? std::min(pieces[i], total - at) : total - at;
        // A piece is a copy of exactly its bytes, so a read past it is caught.
        const std::string piece = stream.substr(static_cast<size_t>(at), static_cast<size_t>(n));
        const auto result = reader.feed(reinterpret_cast<const uint8_t*>(piece.data()), n, collect);
        const bool fits = reference.feed(bytes + at, n);
        FUZZ_CHECK((result == SizeHeaderFrameReader::Result::Ok) == fits);
        FUZZ_CHECK(frames == reference.frames);
        FUZZ_CHECK(reader.buffered() == reference.buffer.available());
        FUZZ_CHECK(reader.buffered() <= limit);
        if (!fits)
            break;  // the channel disconnects
        at += n;
    }
    return 0;
}
